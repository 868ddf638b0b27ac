// The writer: strings, string tables, objects member by member, and raw
// values compacted through the scanner (AppendRaw). Every string is escaped
// to be safe in HTML and JavaScript, as json.hpp describes.
//
// AppendString copies runs of plain bytes 16 at a time and escapes the byte
// that stops each run; it writes through a pointer into room made ahead in
// the output string rather than appending piece by piece.
//
// Thread safety: pure functions; an ObjectWriter and its output string
// belong to one thread.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/scanner.hpp"
#include "unicode/utf8.hpp"

namespace corvane::json {

using namespace detail;

void AppendString(std::string& out, std::string_view s) {
  // The output is written through a pointer into room made ahead: the text's
  // size plus a margin, grown when escapes use it up, cut to size at the end.
  // Room the caller reserved is used up to its end before the string grows.
  const size_t old_size = out.size();
  const size_t reserved = out.capacity();
  size_t room = old_size + s.size() + s.size() / 8 + 64;
  if (room > reserved && reserved >= old_size + s.size() + 34) room = reserved;
  out.resize(room);
  char* w = out.data() + old_size;
  char* limit = out.data() + out.size();
  // Room for one 16-byte block and the longest escape after it.
  auto make_room = [&] {
    if (limit - w >= 32) return;
    const size_t at = static_cast<size_t>(w - out.data());
    size_t grown = out.size() + std::max<size_t>(out.size() / 2, 64);
    if (grown > reserved && reserved >= at + 32) grown = reserved;
    out.resize(grown);
    w = out.data() + at;
    limit = out.data() + out.size();
  };
  auto put = [&](std::string_view t) {
    std::memcpy(w, t.data(), t.size());
    w += t.size();
  };

  const u8* p = reinterpret_cast<const u8*>(s.data());
  const u8* const end = p + s.size();
  *w++ = '"';
  for (;;) {
#if defined(__SSE2__)
    // Store each block whole, then keep only its plain bytes.
    while (end - p >= 16) {
      make_room();
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const int m = StopMask<Stop::kWrite>(v);
      if (m == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const int i = __builtin_ctz(static_cast<unsigned>(m));
      p += i;
      w += i;
      break;
    }
#endif
    make_room();
    while (p != end && !kStopTable<Stop::kWrite>[*p]) {
      *w++ = static_cast<char>(*p++);
      make_room();
    }
    if (p == end) break;
    const u8 c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          put(std::string_view(esc, sizeof esc));
          break;
        }
      }
      ++p;
      continue;
    }
    const int len = unicode::SequenceLength(p, end);
    if (len == 0) {
      put("\\ufffd");
      ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      put(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      put(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len)));
      p += len;
    }
  }
  *w++ = '"';
  out.resize(static_cast<size_t>(w - out.data()));
}

size_t StringSize(std::string_view s) {
  const u8* p = reinterpret_cast<const u8*>(s.data());
  const u8* const end = p + s.size();
  size_t n = 2;
  for (;;) {
    const size_t run = PlainRun<Stop::kWrite>(p, end);
    n += run;
    p += run;
    if (p == end) return n;
    const u8 c = *p;
    if (c < 0x80) {
      const bool short_escape =
          c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      n += short_escape ? 2 : 6;
      ++p;
      continue;
    }
    const int len = unicode::SequenceLength(p, end);
    if (len == 0) {
      n += 6;
      ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      n += 6;
      p += 3;
    } else {
      n += static_cast<size_t>(len);
      p += len;
    }
  }
}

size_t RawSizeBound(std::string_view raw) {
  const u8* p = reinterpret_cast<const u8*>(raw.data());
  const u8* const end = p + raw.size();
  size_t n = raw.size();
  while (p != end) {
    p += PlainRun<Stop::kRaw>(p, end);
    if (p == end) break;
    const u8 c = *p++;
    if (c == '<' || c == '>' || c == '&') n += 5;
    if (c == 0xE2) n += 3;
  }
  return n;
}

base::Error AppendRaw(std::string& out, std::string_view raw) {
  const size_t old_size = out.size();
  out.reserve(old_size + raw.size());
  Scanner s(raw);
  s.SkipSpace();
  CompactSink sink{&out, s.p_};
  bool ok = s.Value(sink, 0);
  if (ok) {
    sink.Flush(s.p_);
    ok = s.Trailer();
  }
  if (!ok) {
    out.resize(old_size);
    return base::Error(s.fault_.Text());
  }
  return base::Error();
}

void AppendStringTable(std::string& out, StringTable table) {
  std::vector<const std::pair<std::string_view, std::string_view>*> members;
  members.reserve(table.size());
  for (const auto& m : table) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* m : members) {
    if (!first) out += ',';
    first = false;
    AppendString(out, m->first);
    out += ':';
    AppendString(out, m->second);
  }
  out += '}';
}

void ObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::StringOmitEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) String(key, value);
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, std::int64_t value) {
  Key(key);
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  return *this;
}

ObjectWriter& ObjectWriter::Table(std::string_view key, StringTable table) {
  Key(key);
  AppendStringTable(out_, table);
  return *this;
}

base::Error ObjectWriter::Raw(std::string_view key, std::string_view raw) {
  const size_t old_size = out_.size();
  const bool was_first = first_;
  Key(key);
  base::Error err = AppendRaw(out_, raw);
  if (!err.ok()) {
    out_.resize(old_size);
    first_ = was_first;
  }
  return err;
}

}  // namespace corvane::json
