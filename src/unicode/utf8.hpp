// UTF-8 decoding and encoding shared by the JSON codec and the quoting of log
// values and option errors: the one place that says what valid UTF-8 is.
//
// A sequence is valid when it is the shortest form of a code point up to
// U+10FFFF that is not a surrogate. Everything else (a stray continuation
// byte, an overlong form, an encoded surrogate, a code point above U+10FFFF,
// a sequence cut off by the end) is invalid, and callers step over it one
// byte at a time. The functions are inline: the JSON scanner calls them for
// every byte at or above 0x80 that it copies.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::unicode {

// U+FFFD, the text that stands in for bytes that are not valid UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length (1 to 4) of the valid UTF-8 sequence at `p` (p < end), or 0 when
// the byte at `p` does not start one.
inline int SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;  // shorter forms are overlong
    if (c == 0xED) hi = 0x9F;  // U+D800 to U+DFFF are surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;  // shorter forms are overlong
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The code point of the valid sequence of `len` bytes at `p`.
inline char32_t DecodeValid(const unsigned char* p, int len) {
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3: return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

// One step through a text: a code point, or a single byte that is not part
// of valid UTF-8.
struct Rune {
  char32_t value;     // the code point, or the invalid byte itself
  std::size_t width;  // bytes taken: 1 to 4, 1 for an invalid byte
  bool valid;
};

// The rune at the start of `s` (not empty).
inline Rune DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const int len = SequenceLength(p, p + s.size());
  if (len == 0) return {p[0], 1, false};
  return {DecodeValid(p, len), static_cast<std::size_t>(len), true};
}

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (c >> 12)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// The size of `s` once each byte that is not part of valid UTF-8 is
// replaced by U+FFFD: s.size() exactly when `s` is valid. ASCII goes eight
// bytes at a time.
inline std::size_t RepairedSize(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  std::size_t extra = 0;
  while (p != end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int len = SequenceLength(p, end);
    if (len == 0) {
      extra += kReplacement.size() - 1;
      ++p;
    } else {
      p += len;
    }
  }
  return s.size() + extra;
}

// Appends `s` with each byte that is not part of valid UTF-8 replaced by
// U+FFFD.
inline void AppendRepaired(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int len = SequenceLength(p, end);
    if (len != 0) {
      p += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.append(kReplacement);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

}  // namespace corvane::unicode
