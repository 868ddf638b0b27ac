/*
 * Pins down UTF-8 decoding at its edges and the helpers that deal in the same text: encoding,
 * case-insensitive comparison and repair. One table drives both the raw sequence check and the
 * rune decoder, so the two must agree on what is valid. The later tests rest on the same rule,
 * that an invalid sequence is consumed one byte at a time, which fixes how many replacement
 * characters a broken input stands for.
 */
#include "unicode/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unicode/fold.hpp"

namespace corvane::unicode {
namespace {

struct Utf8Case {
  std::string in;
  int length;  // of the sequence at the start; 0: invalid
  char32_t value;
  const char* why;
};

// Valid rows sit at the lowest and highest value of each length, and the invalid ones lie just
// past those limits. For example, ED 9F BF is U+D7FF and accepted, whereas ED A0 80 would be the
// first surrogate and is refused.
TEST(Utf8Test, SequenceLengthAndValue) {
  const Utf8Case cases[] = {
      {"a", 1, U'a', "ASCII"},
      {std::string("\0", 1), 1, 0, "NUL is ASCII"},
      {"\x7f", 1, 0x7F, "DEL"},
      {"\xc2\x80", 2, 0x80, "lowest two-byte form"},
      {"\xdf\xbf", 2, 0x7FF, "highest two-byte form"},
      {"\xe0\xa0\x80", 3, 0x800, "lowest three-byte form"},
      {"\xed\x9f\xbf", 3, 0xD7FF, "just below the surrogates"},
      {"\xee\x80\x80", 3, 0xE000, "just above the surrogates"},
      {"\xef\xbf\xbf", 3, 0xFFFF, "highest three-byte form"},
      {"\xf0\x90\x80\x80", 4, 0x10000, "lowest four-byte form"},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, "highest code point"},
      {"\xe4\xb8\xadz", 3, 0x4E2D, "a byte after the sequence is not taken"},
      {"\x80", 0, 0, "stray continuation byte"},
      {"\xbf", 0, 0, "stray continuation byte"},
      {"\xc0\x80", 0, 0, "overlong NUL"},
      {"\xc1\xbf", 0, 0, "overlong two-byte form"},
      {"\xe0\x9f\xbf", 0, 0, "overlong three-byte form"},
      {"\xf0\x8f\xbf\xbf", 0, 0, "overlong four-byte form"},
      {"\xed\xa0\x80", 0, 0, "encoded high surrogate"},
      {"\xed\xbf\xbf", 0, 0, "encoded low surrogate"},
      {"\xf4\x90\x80\x80", 0, 0, "above U+10FFFF"},
      {"\xf5\x80\x80\x80", 0, 0, "lead byte that never starts UTF-8"},
      {"\xff", 0, 0, "byte that never appears in UTF-8"},
      {"\xc2", 0, 0, "two-byte form cut off"},
      {"\xe4\xb8", 0, 0, "three-byte form cut off"},
      {"\xf0\x9f\x98", 0, 0, "four-byte form cut off"},
      {"\xc2z", 0, 0, "continuation byte missing"},
      {"\xe4z\xad", 0, 0, "second byte not a continuation"},
      {"\xf0\x9f\x98z", 0, 0, "last byte not a continuation"},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    // The end pointer is what lets a cut sequence be refused without reading past the input.
    EXPECT_EQ(SequenceLength(p, p + c.in.size()), c.length) << c.why;
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.valid, c.length != 0) << c.why;
    // Invalid input still has width 1, so a loop that advances by the width makes progress and
    // resumes at the very next byte.
    EXPECT_EQ(r.width, c.length != 0 ? static_cast<std::size_t>(c.length) : 1u) << c.why;
    // For invalid input the value is the raw first byte: E4 B8 gives 0xE4, not U+FFFD. The cast
    // prevents sign extension where char is signed.
    EXPECT_EQ(r.value, c.length != 0 ? c.value : static_cast<unsigned char>(c.in[0])) << c.why;
  }
}

TEST(Utf8Test, AppendUtf8ReadsBack) {
  // The values straddle each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
  for (const char32_t c :
       {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
        char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendUtf8(s, c);
    const Rune r = DecodeRune(s);
    EXPECT_TRUE(r.valid) << static_cast<unsigned>(c);
    // The width must cover everything appended, so a stray extra byte would fail here even if the
    // value read back correctly.
    EXPECT_EQ(r.width, s.size()) << static_cast<unsigned>(c);
    EXPECT_EQ(r.value, c);
  }
}

TEST(FoldTest, EqualUnderSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    const char* why;
  };
  // Equal pairs may differ in byte length, as with the one-byte K and the three-byte Kelvin sign,
  // so sizes can't be compared up front. The sharp s literals are split because a hex escape takes
  // as many digits as follow, and the next letter, e or E, is itself a hex digit.
  const Case cases[] = {
      {"type", "TYPE", true, "ASCII"},
      {"type", "typ", false, "lengths differ"},
      {"stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E",
       true, "sharp s folds to itself"},
      {"\xce\xa3", "\xcf\x83", true, "capital and small sigma"},
      {"\xcf\x82", "\xcf\x83", true, "final sigma"},
      {"K", "\xe2\x84\xaa", true, "Kelvin sign folds to k"},
      {"i", "\xc4\xb0", false, "dotted capital I only folds under Turkic rules"},
      {"I", "\xc4\xb1", false, "dotless small i only folds under Turkic rules"},
      {"\xff", "\xfe", true, "invalid bytes both read as U+FFFD"},
      {"\xff", "\xef\xbf\xbd", true, "an invalid byte equals a real U+FFFD"},
      {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd", true, "a cut sequence is one U+FFFD per byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldEqual(c.a, c.b), c.equal) << c.why;
}

// Repairing: each byte that is not part of valid UTF-8 becomes U+FFFD, the
// size is known first, and valid text is left as it is.
TEST(RepairTest, InvalidBytesBecomeReplacements) {
  // Held as a std::string so that the rows can build expected text with +.
  const std::string r(kReplacement);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ascii only, longer than eight bytes", "ascii only, longer than eight bytes"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"12345678\xE4\xB8", "12345678" + r + r},
  };
  for (const auto& c : cases) {
    // Names the input in the failure output of both checks below.
    SCOPED_TRACE(c.in);
    std::string out;
    AppendRepaired(out, c.in);
    EXPECT_EQ(out, c.want);
    // U+FFFD takes three bytes, so repair can lengthen text: eight digits followed by E4 B8 go
    // from 10 bytes to 8 + 2 * 3 = 14.
    EXPECT_EQ(RepairedSize(c.in), c.want.size());
  }
}

}  // namespace
}  // namespace corvane::unicode
