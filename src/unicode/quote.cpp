// Quoting of log values and option errors (see quote.hpp).
//
// Thread safety: pure functions; utf8proc's tables are read-only.

#include "unicode/quote.hpp"

#include <utf8proc.h>

#include "unicode/utf8.hpp"

namespace corvane::unicode {
namespace {

// Turns arbitrary bytes into one double-quoted text, and counts characters by the same decoding
// step. AppendQuoted and RuneCount take one rune at a time off the front of the view; its width is
// at least 1, so both loops end on every input. IsPrint decides which runes are copied through,
// and numeric escapes take their digits from this table.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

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
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // Tested first because value is then a raw byte: a stray 0xE9 would otherwise pass IsPrint as
    // the letter U+00E9 and be copied out as invalid UTF-8.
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
            // Highest four bits first: U+200B gives 2, 0, 0, b.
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
  // Exact when nothing is escaped; escapes may make the string grow further.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace corvane::unicode
