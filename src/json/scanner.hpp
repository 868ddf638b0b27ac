// The JSON scanner (internal to src/json): one forward pass over the input,
// never recursive, shared by the validator, the raw-value compactor (writer)
// and the record reader. It checks syntax, hands the spans it passes to a
// sink (nothing, or the compactor's output), and on a fault records what and
// where in a Fault, whose text is the error the callers return:
// "invalid character 'x' looking for beginning of value", "unexpected end of
// JSON input", "exceeded max depth".
//
// Values that no field asks for are checked for syntax and skipped, never
// decoded; strings of those values are not checked for UTF-8.
//
// Thread safety: a Scanner belongs to one call on one thread; it views the
// input, which must outlive it, and owns nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/kernels.hpp"
#include "unicode/utf8.hpp"

namespace corvane::json::detail {

// Open objects and arrays, the outermost included, that a text may hold.
inline constexpr int kMaxDepth = 10000;

inline constexpr char kHex[] = "0123456789abcdef";

// ---- Faults ----

// A character as the error texts show it: 'x', '\n', '\x01', '\u00a0'.
std::string QuoteChar(u8 c);

struct Fault {
  enum Kind { kNone, kEnd, kChar, kDepth } kind = kNone;
  u8 c = 0;
  std::string_view context;
  std::string literal;  // for "in literal true (expecting 'r')"

  std::string Text() const;
};

// ---- Output of the scanner ----

// The scanner's output when it only checks.
struct NoSink {
  static constexpr Stop kStop = Stop::kSkip;
  void Gap(const u8*, const u8*) {}
  void Replace(const u8*, size_t, std::string_view) {}
};

// The scanner's output when compacting: the input is copied in spans, leaving
// out whitespace and putting escapes in place of the HTML-sensitive characters.
struct CompactSink {
  static constexpr Stop kStop = Stop::kRaw;
  std::string* out;
  const u8* mark;  // start of the input not yet copied

  void Gap(const u8* from, const u8* to) {
    out->append(reinterpret_cast<const char*>(mark), static_cast<size_t>(from - mark));
    mark = to;
  }
  void Replace(const u8* at, size_t n, std::string_view with) {
    out->append(reinterpret_cast<const char*>(mark), static_cast<size_t>(at - mark));
    out->append(with);
    mark = at + n;
  }
  void Flush(const u8* to) { Gap(to, to); }
};

// ---- The scanner ----

class Scanner {
 public:
  explicit Scanner(std::string_view in)
      : p_(reinterpret_cast<const u8*>(in.data())), end_(p_ + in.size()) {}

  const u8* p_;
  const u8* const end_;
  Fault fault_;

  bool AtEnd() const { return p_ == end_; }

  bool End() {
    fault_.kind = Fault::kEnd;
    return false;
  }
  bool Bad(u8 c, std::string_view context) {
    fault_.kind = Fault::kChar;
    fault_.c = c;
    fault_.context = context;
    return false;
  }
  bool TooDeep() {
    fault_.kind = Fault::kDepth;
    return false;
  }
  // The byte `c` where the literal `word` has `want`.
  bool BadLiteral(u8 c, std::string_view word, char want);

  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }

  template <class Sink>
  void Space(Sink& sink) {
    if (p_ == end_ || !IsSpace(*p_)) return;
    const u8* q = p_;
    while (q != end_ && IsSpace(*q)) ++q;
    sink.Gap(p_, q);
    p_ = q;
  }

  // After the one value: only whitespace may follow.
  bool Trailer() {
    SkipSpace();
    if (p_ != end_) return Bad(*p_, "after top-level value");
    return true;
  }

  // The escape at p_ (a backslash); checked, not decoded.
  bool Escape() {
    if (end_ - p_ < 2) return End();
    const u8 e = p_[1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': p_ += 2; return true;
      case 'u':
        for (int i = 2; i < 6; ++i) {
          if (end_ - p_ <= i) return End();
          if (!IsHex(p_[i])) return Bad(p_[i], "in \\u hexadecimal character escape");
        }
        p_ += 6;
        return true;
      default: return Bad(e, "in string escape code");
    }
  }

  // The string that starts at p_ (a double quote); checked, and compacted
  // into the sink.
  template <class Sink>
  [[gnu::always_inline]] bool String(Sink& sink) {
    ++p_;
#if defined(__SSE2__)
    if constexpr (Sink::kStop == Stop::kSkip) {
      // Walk the stops of each 16-byte block without reloading it: most
      // strings with escapes have several in a block. A string that goes on
      // for more than a few blocks is left to the 64-byte masks from a byte
      // that no escape covers; a fault there (or no end) is found here.
      const u8* const body = p_;
      while (end_ - p_ >= 16) {
        if (p_ - body >= 48) {
          if (const u8* const after = SkipStringBlocks(p_, end_)) {
            p_ = after;
            return true;
          }
          break;
        }
        const u8* const base = p_;
        unsigned m = static_cast<unsigned>(
            StopMask<Stop::kSkip>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base))));
        while (m != 0) {
          const u8* const q = base + __builtin_ctz(m);
          if (*q == '"') {
            p_ = q + 1;
            return true;
          }
          if (*q < 0x20) return Bad(*q, "in string literal");
          // A backslash: a short escape, or \u and four hex digits.
          const int len = end_ - q >= 6 ? kEscapeLength[q[1]] : 0;
          if (len == 0 || (len == 6 && !(kHexDigit[q[2]] & kHexDigit[q[3]] & kHexDigit[q[4]] &
                                         kHexDigit[q[5]]))) {
            p_ = q;
            if (!Escape()) return false;  // else a good escape near the end
          } else {
            p_ = q + len;
          }
          const auto k = static_cast<unsigned>(p_ - base);
          if (k >= 16) break;
          m &= ~0u << k;
        }
        if (m == 0) p_ = base + 16;
      }
    }
#endif
    for (;;) {
      p_ += PlainRun<Sink::kStop>(p_, end_);
      if (p_ == end_) return End();
      const u8 c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x20) return Bad(c, "in string literal");
      if constexpr (Sink::kStop == Stop::kRaw) {
        switch (c) {
          case '<': sink.Replace(p_, 1, "\\u003c"); break;
          case '>': sink.Replace(p_, 1, "\\u003e"); break;
          case '&': sink.Replace(p_, 1, "\\u0026"); break;
          default:  // 0xE2
            if (end_ - p_ >= 3 && p_[1] == 0x80 && (p_[2] == 0xA8 || p_[2] == 0xA9)) {
              sink.Replace(p_, 3, p_[2] == 0xA8 ? "\\u2028" : "\\u2029");
              p_ += 2;
            }
            break;
        }
        ++p_;
      }
    }
  }

  // The number at p_ ('-' or a digit).
  bool Number() {
    const u8* p = p_;
    if (*p == '-') {
      if (++p == end_) return End();
      if (!IsDigit(*p)) return Bad(*p, "in numeric literal");
    }
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && IsDigit(*p)) ++p;
    }
    if (p != end_ && *p == '.') {
      if (++p == end_) return End();
      if (!IsDigit(*p)) return Bad(*p, "after decimal point in numeric literal");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      if (++p == end_) return End();
      if (*p == '+' || *p == '-') {
        if (++p == end_) return End();
      }
      if (!IsDigit(*p)) return Bad(*p, "in exponent of numeric literal");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    p_ = p;
    return true;
  }

  // The literal at p_, whose first byte is word[0].
  bool Literal(std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (static_cast<size_t>(end_ - p_) <= i) return End();
      if (p_[i] != static_cast<u8>(word[i])) return BadLiteral(p_[i], word, word[i]);
    }
    p_ += word.size();
    return true;
  }

  // One whole value from p_ (whitespace before it already passed), inside
  // `depth` open objects and arrays. Iterative: the open containers are a bit
  // stack (1 = object), a word written whole when the first bit in it is set.
  template <class Sink>
  bool Value(Sink& sink, int depth) {
    std::uint64_t objects[kMaxDepth / 64 + 1];
    int d = 0;
    auto push = [&](bool object) {
      std::uint64_t& w = objects[d >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (d & 63);
      if ((d & 63) == 0) {
        w = object ? bit : 0;
      } else if (object) {
        w |= bit;
      } else {
        w &= ~bit;
      }
      ++d;
    };
    auto in_object = [&] { return ((objects[(d - 1) >> 6] >> ((d - 1) & 63)) & 1) != 0; };

  value:
    if (p_ == end_) return End();
    switch (*p_) {
      case '{':
        if (depth + d >= kMaxDepth) return TooDeep();
        push(true);
        ++p_;
        Space(sink);
        if (p_ == end_) return End();
        if (*p_ == '}') {
          ++p_;
          --d;
          goto after;
        }
        goto key;
      case '[':
        if (depth + d >= kMaxDepth) return TooDeep();
        push(false);
        ++p_;
        Space(sink);
        if (p_ == end_) return End();
        if (*p_ == ']') {
          ++p_;
          --d;
          goto after;
        }
        goto value;
      case '"':
        if (!String(sink)) return false;
        goto after;
      case 't':
        if (!Literal("true")) return false;
        goto after;
      case 'f':
        if (!Literal("false")) return false;
        goto after;
      case 'n':
        if (!Literal("null")) return false;
        goto after;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!Number()) return false;
        goto after;
      default: return Bad(*p_, "looking for beginning of value");
    }

  key:  // p_ is at a byte, which must open the member's key
    if (*p_ != '"') return Bad(*p_, "looking for beginning of object key string");
    if (!String(sink)) return false;
    Space(sink);
    if (p_ == end_) return End();
    if (*p_ != ':') return Bad(*p_, "after object key");
    ++p_;
    Space(sink);
    goto value;

  after:
    if (d == 0) return true;
    Space(sink);
    if (p_ == end_) return End();
    if (in_object()) {
      if (*p_ == ',') {
        ++p_;
        Space(sink);
        if (p_ == end_) return End();
        goto key;
      }
      if (*p_ == '}') {
        ++p_;
        --d;
        goto after;
      }
      return Bad(*p_, "after object key:value pair");
    }
    if (*p_ == ',') {
      ++p_;
      Space(sink);
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      --d;
      goto after;
    }
    return Bad(*p_, "after array element");
  }

  // The string at p_ (a double quote) when its closing quote comes first in
  // the 16 bytes after it: passed, and (for a decoding stop) seen in `text`.
  // False, with nothing moved, for every other string.
  template <Stop S>
  [[gnu::always_inline]] bool ShortString(std::string_view& text) {
#if defined(__SSE2__)
    if (end_ - p_ > 16) {
      const unsigned m = static_cast<unsigned>(
          StopMask<S>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 1))));
      if (m != 0) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(m));
        if (p_[1 + n] == '"') {
          text = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
          p_ += n + 2;
          return true;
        }
      }
    }
#endif
    static_cast<void>(text);
    return false;
  }

  // The string at p_ (a double quote), decoded: escapes resolved, lone
  // surrogate escapes and bytes that are not valid UTF-8 replaced by U+FFFD.
  // `text` views the input when nothing needed changing, else `buf`.
  bool DecodeString(std::string_view& text, std::string& buf) {
    const u8* const body = ++p_;
#if defined(__SSE2__)
    // Fast path for short keys and values: a closing quote first in 16 bytes.
    if (end_ - p_ >= 16) {
      const unsigned m = static_cast<unsigned>(
          StopMask<Stop::kDecode>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_))));
      if (m != 0 && p_[__builtin_ctz(m)] == '"') {
        p_ += __builtin_ctz(m);
        text =
            std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(p_ - body));
        ++p_;
        return true;
      }
    }
#endif
    // Fast path: plain bytes and valid UTF-8 up to the closing quote.
    for (;;) {
      p_ += PlainRun<Stop::kDecode>(p_, end_);
      if (p_ == end_) return End();
      if (*p_ < 0x80) break;
      const int len = unicode::SequenceLength(p_, end_);
      if (len == 0) break;
      p_ += len;
    }
    if (*p_ == '"') {
      text = std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(p_ - body));
      ++p_;
      return true;
    }
    buf.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(p_ - body));
    for (;;) {
      const size_t n = PlainRun<Stop::kDecode>(p_, end_);
      buf.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      if (p_ == end_) return End();
      const u8 c = *p_;
      if (c == '"') {
        ++p_;
        text = buf;
        return true;
      }
      if (c >= 0x80) {
        const int len = unicode::SequenceLength(p_, end_);
        if (len == 0) {
          buf += unicode::kReplacement;
          ++p_;
        } else {
          buf.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
          p_ += len;
        }
        continue;
      }
      if (c < 0x20) return Bad(c, "in string literal");
      // A backslash.
      const u8* const esc = p_;
      if (!Escape()) return false;
      switch (esc[1]) {
        case 'b': buf += '\b'; break;
        case 'f': buf += '\f'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        case 'u': {
          char32_t r = Hex4(esc + 2);
          if (r >= 0xD800 && r < 0xE000) {
            // A pair is a high surrogate escape then a low one; anything
            // else leaves a lone surrogate, written as U+FFFD.
            char32_t lo = 0;
            if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && IsHex(p_[2]) &&
                IsHex(p_[3]) && IsHex(p_[4]) && IsHex(p_[5])) {
              lo = Hex4(p_ + 2);
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          unicode::AppendUtf8(buf, r);
          break;
        }
        default: buf += static_cast<char>(esc[1]); break;  // " \ /
      }
    }
  }

  static char32_t Hex4(const u8* p) {
    return static_cast<char32_t>((HexValue(p[0]) << 12) | (HexValue(p[1]) << 8) |
                                 (HexValue(p[2]) << 4) | HexValue(p[3]));
  }
};

}  // namespace corvane::json::detail
