// Byte classes of the JSON codec and the vector code that finds where a run
// of ordinary bytes ends (internal to src/json).
//
// Runs of ordinary bytes are found 16 at a time with SSE2 (a byte table on
// other machines); only the bytes that stop a run get individual attention.
// A long string that is only checked goes 64 bytes at a time through one of
// the block kernels of kernels.cpp (AVX2 when the machine has it, else SSE2),
// reached through SkipStringBlocks. Everything here is inline: the scanner
// and the writer call it on every run.
//
// Thread safety: pure functions and constant tables; the kernel in use is one
// atomic pointer, which tests may change at any time (json/testing.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json::detail {

using u8 = unsigned char;
using std::size_t;

// ---- Byte classes ----

// Which bytes end a run of bytes that are copied or skipped as they are.
enum class Stop {
  kSkip,    // syntax only: '"', '\\', control bytes
  kDecode,  // decoding into a field: also every byte >= 0x80
  kRaw,     // compacting: also '<', '>', '&' and 0xE2 (the lead of U+2028/9)
  kWrite,   // writing a string: '"', '\\', controls, '<', '>', '&', >= 0x80
};

constexpr bool StopsRun(Stop s, u8 c) {
  if (c == '"' || c == '\\' || c < 0x20) return true;
  switch (s) {
    case Stop::kSkip: return false;
    case Stop::kDecode: return c >= 0x80;
    case Stop::kRaw: return c == '<' || c == '>' || c == '&' || c == 0xE2;
    case Stop::kWrite: return c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return true;
}

template <Stop S>
constexpr std::array<bool, 256> MakeStopTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = StopsRun(S, static_cast<u8>(c));
  return t;
}

template <Stop S>
inline constexpr std::array<bool, 256> kStopTable = MakeStopTable<S>();

#if defined(__SSE2__)
template <Stop S>
inline int StopMask(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i bslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  __m128i m = _mm_or_si128(quote, bslash);
  if constexpr (S == Stop::kSkip || S == Stop::kRaw) {
    // Unsigned v <= 0x1f.
    const __m128i low = _mm_set1_epi8(0x1f);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, low), v));
  } else {
    // Signed v < 0x20 catches the controls and every byte >= 0x80.
    m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  }
  if constexpr (S == Stop::kRaw || S == Stop::kWrite) {
    // '<' (0x3c) and '>' (0x3e) are the bytes whose value | 2 is 0x3e.
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8(0x3e));
    const __m128i amp = _mm_cmpeq_epi8(v, _mm_set1_epi8('&'));
    m = _mm_or_si128(m, _mm_or_si128(angle, amp));
  }
  if constexpr (S == Stop::kRaw) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
  }
  return _mm_movemask_epi8(m);
}
#endif

// The number of bytes from `p` before the first byte that stops a run.
template <Stop S>
inline size_t PlainRun(const u8* p, const u8* end) {
  const u8* const start = p;
#if defined(__SSE2__)
  while (end - p >= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const unsigned m =
        static_cast<unsigned>(StopMask<S>(a)) | (static_cast<unsigned>(StopMask<S>(b)) << 16);
    if (m != 0) return static_cast<size_t>(p - start) + __builtin_ctz(m);
    p += 32;
  }
  if (end - p >= 16) {
    const int m = StopMask<S>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (m != 0) return static_cast<size_t>(p - start) + __builtin_ctz(m);
    p += 16;
  }
#endif
  while (p != end && !kStopTable<S>[*p]) ++p;
  return static_cast<size_t>(p - start);
}

inline bool IsSpace(u8 c) {
  return c <= ' ' &&
         ((1ull << c) & ((1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r')));
}

constexpr bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }

constexpr bool IsHex(u8 c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::array<u8, 256> MakeEscapeLengths() {
  std::array<u8, 256> t{};
  for (u8 c : std::string_view("\"\\/bfnrt")) t[c] = 2;
  t['u'] = 6;
  return t;
}
// Bytes of an escape by the byte after its backslash; 0 when none.
inline constexpr std::array<u8, 256> kEscapeLength = MakeEscapeLengths();

constexpr std::array<u8, 256> MakeHexDigits() {
  std::array<u8, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsHex(static_cast<u8>(c)) ? 1 : 0;
  return t;
}
inline constexpr std::array<u8, 256> kHexDigit = MakeHexDigits();

inline int HexValue(u8 c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

#if defined(__SSE2__)
// The end (just past the closing quote) of the string whose text goes on at
// `p`, a byte that no escape covers, when the string is good; nullptr when it
// is not, or ends the input. Anything wrong before the closing quote (or no
// closing quote at all) is not diagnosed: the caller then checks the string
// again with the run loop, which finds the fault and words the error.
using SkipStringBlocksFn = const u8* (*)(const u8* p, const u8* end);

// The block kernel in use: the best the machine has, chosen at the first
// call, unless a test forced another.
extern std::atomic<SkipStringBlocksFn> skip_string_blocks;

inline const u8* SkipStringBlocks(const u8* p, const u8* const end) {
  return skip_string_blocks.load(std::memory_order_relaxed)(p, end);
}
#endif

}  // namespace corvane::json::detail
