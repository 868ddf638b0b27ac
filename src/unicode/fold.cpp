// Simple case folding through utf8proc (see fold.hpp).
//
// Thread safety: pure functions; utf8proc's tables are read-only.

#include "unicode/fold.hpp"

#include <utf8proc.h>

#include <cstddef>

#include "unicode/utf8.hpp"

namespace corvane::unicode {

// Compares texts rune by rune under case folding, without building folded copies. Upper-casing
// before lower-casing joins letters that share a capital: final sigma U+03C2 goes to U+03A3 and
// then to U+03C3, the same as plain sigma.
char32_t FoldNonAscii(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  return static_cast<char32_t>(
      utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
}

bool FoldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (Fold(x) != Fold(y)) return false;
      ++i;
      ++j;
      continue;
    }
    // Each side steps by its own width: the Kelvin sign U+212A takes three bytes yet folds to the
    // one-byte k.
    const Rune r = DecodeRune(a.substr(i)), s = DecodeRune(b.substr(j));
    if (Fold(r.valid ? r.value : 0xFFFD) != Fold(s.valid ? s.value : 0xFFFD)) return false;
    i += r.width;
    j += s.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace corvane::unicode
