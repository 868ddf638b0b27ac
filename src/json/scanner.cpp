// The texts of the scanner's faults (see scanner.hpp). Cold code: it runs
// once per failed read.
//
// Thread safety: pure functions.

#include "json/scanner.hpp"

#include "unicode/utf8.hpp"

namespace corvane::json::detail {

// A character as the error texts show it: 'x', '\n', '\x01', '\u00a0'.
std::string QuoteChar(u8 c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  std::string s = "'";
  if (c < 0x20 || c == 0x7F) {
    s += "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 15];
  } else if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c <= 0xA0 || c == 0xAD) {
    // The byte read as the code point U+00XX, which is not printable.
    s += "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 15];
  } else {
    unicode::AppendUtf8(s, c);
  }
  s += '\'';
  return s;
}

std::string Fault::Text() const {
  switch (kind) {
    case kEnd: return "unexpected end of JSON input";
    case kDepth: return "exceeded max depth";
    default: {
      std::string s = "invalid character " + QuoteChar(c) + " ";
      if (!literal.empty()) {
        s += literal;
      } else {
        s += context;
      }
      return s;
    }
  }
}

bool Scanner::BadLiteral(u8 c, std::string_view word, char want) {
  Bad(c, "");
  fault_.literal =
      "in literal " + std::string(word) + " (expecting " + QuoteChar(static_cast<u8>(want)) + ")";
  return false;
}

}  // namespace corvane::json::detail
