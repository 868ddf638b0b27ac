/*
 * Turns arbitrary bytes into double-quoted, escaped text and counts the characters in them.
 * Quoting and counting both step through the input with one decoder, which consumes at least one
 * byte per call, so the loops end on malformed input too. Quoting then asks the printable test
 * whether a decoded character is copied as it stands or written as an escape. Nothing here keeps
 * state between calls.
 */
#include "log/quote.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace corvane::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// For an invalid byte, `value` holds the raw byte itself, so `valid` must be tested before `value`
// is read as a code point.
struct Rune {
  char32_t value;
  std::size_t width;
  bool valid;  // false: a byte that is not part of valid UTF-8 (width 1)
};

// Decodes the character at the start of `s` (non-empty). Overlong forms,
// surrogates, code points above U+10FFFF and cut sequences are invalid; an
// invalid sequence is consumed one byte at a time.
Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{b0, 1, false};
  // Yields the six payload bits of byte `i`, or -1 when the input ends before it or it is not a
  // continuation byte.
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Leads 0xC0 and 0xC1 could only encode values below 0x80, so they fall through to `bad`.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return bad;
    const char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, and ED A0 80 to the
    // surrogate 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return bad;
    const char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, true};
  }
  return bad;
}

}  // namespace

// The plain space is the only separator that counts as printable; others, such as U+00A0, reach
// the default and get escaped.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // Must come first: a stray byte E9 has value 0xE9, which would otherwise pass as a printable
    // letter. It becomes \xe9.
    if (!r.valid) {
      out += "\\x";
      out += kHex[r.value >> 4];
      out += kHex[r.value & 0xF];
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrint(r.value)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (r.value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.value < 0x20 || r.value == 0x7F) {
            out += "\\x";
            out += kHex[r.value >> 4];
            out += kHex[r.value & 0xF];
          } else if (r.value < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.value >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r.value >> shift) & 0xF];
          }
      }
    }
    s.remove_prefix(r.width);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Each invalid byte counts as one, and a combining mark counts apart from its base letter.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace corvane::log
