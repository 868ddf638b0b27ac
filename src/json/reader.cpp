// The record reader and the validator: ReadObject and Valid of json.hpp.
//
// ReadObject drives the scanner through one object member by member. The
// value of a member whose key selects a field (exact match first, then
// simple case folding) is decoded into a pending slot; every other value is
// only checked. The fields change only once the whole input has been found
// good, so a failed read leaves them as they were. A wrong JSON type is
// reported only when the input has no syntax fault.
//
// Thread safety: pure functions; the fields belong to the caller's thread.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/scanner.hpp"
#include "unicode/fold.hpp"

namespace corvane::json {
namespace {

using namespace detail;

// The JSON type of the value whose first byte is `c`, or nullptr when no
// value starts with it.
const char* KindOf(u8 c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return (c == '-' || IsDigit(c)) ? "number" : nullptr;
  }
}

// The signed 64-bit value of an integer literal (checked syntax, no fraction
// or exponent), or nothing when it does not fit.
std::optional<std::int64_t> ParseInt(std::string_view lit) {
  const bool neg = !lit.empty() && lit[0] == '-';
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (size_t i = neg ? 1 : 0; i < lit.size(); ++i) {
    const unsigned digit = static_cast<unsigned>(lit[i] - '0');
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (neg) return v == 0 ? 0 : static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

// What a read will put in one field, kept until the whole input has passed.
struct Pending {
  bool set = false;
  std::string_view text;  // into the input or into buf
  std::string buf;
  std::int64_t number = 0;
};

// The field that a member's key selects: the exact key first, then the first
// key equal under case folding; -1 for none.
int MatchField(std::string_view key, std::span<const FieldSpec> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view want = fields[i].key;
    // Two ASCII first bytes that fold apart settle it without a call.
    if (!key.empty() && !want.empty()) {
      const u8 a = static_cast<u8>(key[0]), b = static_cast<u8>(want[0]);
      if (a < 0x80 && b < 0x80 && unicode::Fold(a) != unicode::Fold(b)) continue;
    }
    if (unicode::FoldEqual(key, want)) return static_cast<int>(i);
  }
  return -1;
}

base::Error EndOfInput() { return base::Error("unexpected end of JSON input"); }

constexpr std::string_view kTypeError = "json: cannot unmarshal ";

base::Error ReadMembers(Scanner& s, std::span<const FieldSpec> fields, std::span<Pending> pending) {
  NoSink none;
  std::string key_buf;
  std::string type_error;  // the first wrong type; syntax faults come first
  ++s.p_;                  // '{'
  s.SkipSpace();
  if (s.AtEnd()) return EndOfInput();
  if (*s.p_ == '}') {
    ++s.p_;
  } else {
    for (;;) {
      if (*s.p_ != '"') {
        s.Bad(*s.p_, "looking for beginning of object key string");
        return base::Error(s.fault_.Text());
      }
      std::string_view key;
      if (!s.ShortString<Stop::kDecode>(key) && !s.DecodeString(key, key_buf)) {
        return base::Error(s.fault_.Text());
      }
      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();
      if (*s.p_ != ':') {
        s.Bad(*s.p_, "after object key");
        return base::Error(s.fault_.Text());
      }
      ++s.p_;
      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();

      const int f = MatchField(key, fields);
      const u8 c = *s.p_;
      bool done = false;
      if (f >= 0 && c != 'n') {
        const FieldSpec& field = fields[static_cast<size_t>(f)];
        Pending& pend = pending[static_cast<size_t>(f)];
        const char* kind = KindOf(c);
        if (std::holds_alternative<std::string*>(field.target)) {
          if (c == '"') {
            if (!s.DecodeString(pend.text, pend.buf)) return base::Error(s.fault_.Text());
            pend.set = true;
            done = true;
          } else if (kind != nullptr && type_error.empty()) {
            type_error = std::string(kTypeError) + kind + " into field " + std::string(field.key) +
                         " of type string";
          }
        } else if (kind != nullptr && std::string_view(kind) == "number") {
          const u8* start = s.p_;
          if (!s.Number()) return base::Error(s.fault_.Text());
          done = true;
          const std::string_view lit(reinterpret_cast<const char*>(start),
                                     static_cast<size_t>(s.p_ - start));
          std::optional<std::int64_t> v;
          if (lit.find_first_of(".eE") == std::string_view::npos) v = ParseInt(lit);
          if (v) {
            pend.number = *v;
            pend.set = true;
          } else if (type_error.empty()) {
            type_error = std::string(kTypeError) + "number " + std::string(lit) + " into field " +
                         std::string(field.key) + " of type int64";
          }
        } else if (kind != nullptr && type_error.empty()) {
          type_error = std::string(kTypeError) + kind + " into field " + std::string(field.key) +
                       " of type int64";
        }
      }
      std::string_view skipped;
      if (!done && !(c == '"' && s.ShortString<Stop::kSkip>(skipped)) && !s.Value(none, 1)) {
        return base::Error(s.fault_.Text());
      }

      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();
      if (*s.p_ == ',') {
        ++s.p_;
        s.SkipSpace();
        if (s.AtEnd()) return EndOfInput();
        continue;
      }
      if (*s.p_ == '}') {
        ++s.p_;
        break;
      }
      s.Bad(*s.p_, "after object key:value pair");
      return base::Error(s.fault_.Text());
    }
  }
  if (!s.Trailer()) return base::Error(s.fault_.Text());
  if (!type_error.empty()) return base::Error(std::move(type_error));

  // The whole input is good: hand the values over.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!pending[i].set) continue;
    if (auto* const* str = std::get_if<std::string*>(&fields[i].target)) {
      (*str)->assign(pending[i].text);
    } else {
      *std::get<std::int64_t*>(fields[i].target) = pending[i].number;
    }
  }
  return base::Error();
}

}  // namespace

base::Error ReadObject(std::string_view input, std::span<const FieldSpec> fields) {
  Scanner s(input);
  s.SkipSpace();
  if (s.AtEnd()) return EndOfInput();
  const u8 c = *s.p_;
  if (c != '{') {
    // Not an object: null reads as nothing, any other value is refused once
    // the whole input is known to be good JSON.
    const char* kind = KindOf(c);
    NoSink none;
    if (kind == nullptr) {
      s.Bad(c, "looking for beginning of value");
      return base::Error(s.fault_.Text());
    }
    if (!s.Value(none, 0) || !s.Trailer()) return base::Error(s.fault_.Text());
    if (c == 'n') return base::Error();
    return base::Error(std::string(kTypeError) + kind + " into value of type object");
  }
  // Room for a few fields on the stack; the type probe needs one.
  if (fields.size() <= 2) {
    std::array<Pending, 2> pending;
    return ReadMembers(s, fields, std::span<Pending>(pending.data(), fields.size()));
  }
  constexpr size_t kInline = 8;
  if (fields.size() <= kInline) {
    std::array<Pending, kInline> pending;
    return ReadMembers(s, fields, std::span<Pending>(pending.data(), fields.size()));
  }
  std::vector<Pending> pending(fields.size());
  return ReadMembers(s, fields, pending);
}

bool Valid(std::string_view input) {
  Scanner s(input);
  NoSink none;
  s.SkipSpace();
  return s.Value(none, 0) && s.Trailer();
}

}  // namespace corvane::json
