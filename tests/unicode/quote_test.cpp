/*
 * Checks how text is quoted for display and how its characters are counted, both byte-exactly.
 * Printable characters of any script must pass through, while control, invisible and unassignable
 * ones become escapes. Bytes that are not valid UTF-8 are handled singly in both tests, so a
 * broken sequence yields one escape, and one count, per byte.
 */
#include "unicode/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::unicode {
namespace {

// The input is a std::string so that a row can hold a NUL byte, given with an explicit length.
struct QuoteCase {
  std::string in;
  std::string want;
  const char* why;
};

TEST(QuoteTest, EscapesLikeLogValues) {
  const QuoteCase cases[] = {
      {"", R"("")", "empty"},
      {"plain", R"("plain")", "ASCII letters"},
      {"a b", R"("a b")", "ASCII space is printable"},
      {"say \"hi\"", R"("say \"hi\"")", "double quote"},
      {"C:\\dir", R"("C:\\dir")", "backslash"},
      {"a\tb", R"("a\tb")", "tab"},
      {"line\n", R"("line\n")", "line feed"},
      {std::string("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")", "short escapes"},
      {std::string("\x00", 1), R"("\x00")", "NUL"},
      {"\x01", R"("\x01")", "other control byte"},
      {"\x1b[0m", R"("\x1b[0m")", "ESC"},
      {"\x7f", R"("\x7f")", "DEL"},
      {"\xff", R"("\xff")", "byte that never starts UTF-8"},
      {"a\xffz", R"("a\xffz")", "invalid byte between letters"},
      {"\xe4\xb8", R"("\xe4\xb8")", "cut sequence, one byte at a time"},
      {"\xc0\x80", R"("\xc0\x80")", "overlong NUL"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", "encoded surrogate"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", "above U+10FFFF"},
      {"中文日志", R"("中文日志")", "Chinese unchanged"},
      {"Привет", R"("Привет")", "Cyrillic unchanged"},
      {"e\xcc\x81", "\"e\xcc\x81\"", "combining mark unchanged"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "a real U+FFFD is printable"},
      {"\xc2\xb5s", "\"\xc2\xb5s\"", "micro sign"},
      {"\xc2\x85", R"("\u0085")", "C1 control U+0085"},
      {"\xc2\xa0", R"("\u00a0")", "no-break space U+00A0"},
      {"\xe2\x80\x8b", R"("\u200b")", "zero width space U+200B (Cf)"},
      {"\xe2\x80\xa8", R"("\u2028")", "line separator U+2028"},
      {"\xe2\x80\xa9", R"("\u2029")", "paragraph separator U+2029"},
      {"\xe3\x80\x80", R"("\u3000")", "ideographic space (Zs)"},
      {"\xef\xbb\xbf", R"("\ufeff")", "byte order mark (Cf)"},
      {"\xee\x80\x80", R"("\ue000")", "private use U+E000"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "emoji U+1F600 unchanged"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", "language tag U+E0001 (Cf)"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")", "noncharacter U+10FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.why;
  }
}

TEST(QuoteTest, RuneCountCountsInvalidBytesOneByOne) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("中文"), 2u);
  // The first two bytes of a three-byte sequence: with the third missing, each counts by itself.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
  // Six bytes, three counts: the letter, the invalid FF, and one four-byte character.
  EXPECT_EQ(RuneCount("a\xff\xf0\x9f\x98\x80"), 3u);
}

}  // namespace
}  // namespace corvane::unicode
