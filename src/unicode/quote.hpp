// Text quoting shared by the logger and the option parser.
//
// `Quote` writes a text in double quotes the way log values and option error
// messages show it: a double quote and a backslash get a backslash in front;
// BEL, BS, FF, LF, CR, TAB and VT are \a \b \f \n \r \t \v; other control
// characters, DEL and each byte that is not part of valid UTF-8 are \x and two
// lower-case hex digits (one byte at a time); other characters that are not
// printable are \u and four hex digits (\U and eight above U+FFFF); printable
// characters of every script pass unchanged. Printable means a letter, mark,
// number, punctuation or symbol (Unicode general categories L, M, N, P, S)
// or the ASCII space.
//
// It lives here rather than in the logger so that the option parser can use
// it without depending on the logger.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::unicode {

// Appends `s` in double quotes, escaped as above.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// True when the code point is printable in the sense above.
bool IsPrint(char32_t r);

// The number of characters in `s`, where each byte that is not part of valid
// UTF-8 counts as one character.
std::size_t RuneCount(std::string_view s);

}  // namespace corvane::unicode
