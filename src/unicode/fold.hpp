// Unicode simple case folding, for matching JSON keys without regard to case.
//
// Two texts are equal under folding when they have the same number of runes
// and each pair folds to the same code point; a byte that is not valid UTF-8
// reads as U+FFFD. The dotted capital I (U+0130) and the dotless small i
// (U+0131) fold only under Turkic rules, so they stay apart from i and I.
// The folding of code points above ASCII comes from utf8proc.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace corvane::unicode {

char32_t FoldNonAscii(char32_t c);

// A representative of the code point's simple case folding class. Inline for
// ASCII, which the JSON reader folds on every key it compares.
inline char32_t Fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return FoldNonAscii(c);
}

bool FoldEqual(std::string_view a, std::string_view b);

}  // namespace corvane::unicode
