// The JSON codec: one forward scanner, never recursive, shared by the
// validator, the raw-value compactor and the record reader.
//
// Runs of ordinary bytes are found 16 at a time with SSE2 (a byte table on
// other machines); only the bytes that stop a run get individual attention.
// Long strings that are only checked go 64 bytes at a time through bit masks
// (AVX2 when the machine has it), escapes included.
// Values that no field asks for are checked for syntax and skipped, never
// decoded; strings of those values are not checked for UTF-8.

#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CORVANE_JSON_AVX2 1
#endif

namespace corvane::json {
namespace {

using u8 = unsigned char;

// Open objects and arrays, the outermost included, that a text may hold.
constexpr int kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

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
    case Stop::kSkip:
      return false;
    case Stop::kDecode:
      return c >= 0x80;
    case Stop::kRaw:
      return c == '<' || c == '>' || c == '&' || c == 0xE2;
    case Stop::kWrite:
      return c == '<' || c == '>' || c == '&' || c >= 0x80;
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
    const unsigned m = static_cast<unsigned>(StopMask<S>(a)) |
                       (static_cast<unsigned>(StopMask<S>(b)) << 16);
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
  return c <= ' ' && ((1ull << c) & ((1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r')));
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
constexpr std::array<u8, 256> kEscapeLength = MakeEscapeLengths();

constexpr std::array<u8, 256> MakeHexDigits() {
  std::array<u8, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsHex(static_cast<u8>(c)) ? 1 : 0;
  return t;
}
constexpr std::array<u8, 256> kHexDigit = MakeHexDigits();

inline int HexValue(u8 c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

#if defined(__SSE2__)
// ---- Skipping a string 64 bytes at a time ----
//
// A string that is only checked is crossed in blocks of 64 bytes, each turned
// into bit masks (quotes, backslashes, control bytes, the bytes that may
// follow a backslash, hexadecimal digits). Runs of backslashes are resolved
// with carries, not branches, so the escapes in prose cost no mispredictions.
// Anything wrong before the closing quote (or no closing quote at all) is not
// diagnosed here: the caller then checks the string again byte by byte, which
// finds the fault and words the error.

// The masks of one block, bit i for byte i.
struct BlockMasks {
  std::uint64_t quote, backslash, control, escapable, hex, u;
};

inline std::uint64_t Bits(__m128i a, __m128i b, __m128i c, __m128i d) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
         (static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16) |
         (static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32) |
         (static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48);
}

// Unsigned v <= k per byte.
inline __m128i AtMost(__m128i v, char k) {
  const __m128i kk = _mm_set1_epi8(k);
  return _mm_cmpeq_epi8(_mm_min_epu8(v, kk), v);
}

inline __m128i Eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// Quotes, backslashes and control bytes of the block at `p`.
inline void StopMasks(const u8* p, BlockMasks& m, __m128i (&v)[4]) {
  __m128i q[4], b[4], c[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    q[i] = Eq(v[i], '"');
    b[i] = Eq(v[i], '\\');
    c[i] = AtMost(v[i], 0x1f);
  }
  m.quote = Bits(q[0], q[1], q[2], q[3]);
  m.backslash = Bits(b[0], b[1], b[2], b[3]);
  m.control = Bits(c[0], c[1], c[2], c[3]);
}

// The bytes that may follow a backslash, hexadecimal digits and 'u'.
inline void EscapeMasks(const __m128i (&v)[4], BlockMasks& m) {
  __m128i e[4], h[4], u[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i x = v[i];
    u[i] = Eq(x, 'u');
    e[i] = _mm_or_si128(_mm_or_si128(_mm_or_si128(Eq(x, '"'), Eq(x, '\\')),
                                     _mm_or_si128(Eq(x, '/'), Eq(x, 'b'))),
                        _mm_or_si128(_mm_or_si128(Eq(x, 'f'), Eq(x, 'n')),
                                     _mm_or_si128(_mm_or_si128(Eq(x, 'r'), Eq(x, 't')), u[i])));
    const __m128i digit = AtMost(_mm_sub_epi8(x, _mm_set1_epi8('0')), 9);
    const __m128i letter =
        AtMost(_mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 5);
    h[i] = _mm_or_si128(digit, letter);
  }
  m.escapable = Bits(e[0], e[1], e[2], e[3]);
  m.hex = Bits(h[0], h[1], h[2], h[3]);
  m.u = Bits(u[0], u[1], u[2], u[3]);
}

// Where the escapes of one block lie, carried from block to block.
struct EscapeCarry {
  std::uint64_t escaped_in = 0;  // bit 0: the block's first byte is escaped
  std::uint64_t hex_in = 0;      // digits of a \u escape from the block before
};

// The bytes escaped in a block (out) and the bad ones among them: escapes of
// bytes that no escape has, \u without four hexadecimal digits. A run of
// backslashes escapes by pairs, an odd one escapes the byte after it.
[[gnu::always_inline]] inline std::uint64_t ResolveEscapes(EscapeCarry& carry,
                                                           const BlockMasks& m,
                                                           std::uint64_t& escaped) {
  constexpr std::uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
  const std::uint64_t starts = m.backslash & ~carry.escaped_in;
  const std::uint64_t codes = (((starts << 1) | kOdd) - starts) ^ kOdd;
  escaped = codes ^ (m.backslash | carry.escaped_in);
  carry.escaped_in = (codes & m.backslash) >> 63;
  const std::uint64_t u = escaped & m.u;
  const std::uint64_t need_hex = (u << 1) | (u << 2) | (u << 3) | (u << 4) | carry.hex_in;
  carry.hex_in = (u >> 63) | (u >> 62) | (u >> 61) | (u >> 60);
  return (escaped & ~m.escapable) | (need_hex & ~m.hex);
}

// The end of the string once a block's masks are known: just past the
// closing quote, nullptr for a fault, or `p` itself when the string goes on.
[[gnu::always_inline]] inline const u8* BlockEnd(const u8* p, const BlockMasks& m,
                                                 std::uint64_t escaped, std::uint64_t bad) {
  const std::uint64_t quote = m.quote & ~escaped;
  // Faults count up to and including the closing quote.
  const std::uint64_t upto = quote != 0 ? quote ^ (quote - 1) : ~std::uint64_t{0};
  if ((bad & upto) != 0) return nullptr;
  if (quote != 0) return p + __builtin_ctzll(quote) + 1;
  return p;
}

// The end (just past the closing quote) of the string whose text goes on at
// `p`, a byte that no escape covers, when the string is good; nullptr when it
// is not, or ends the input.
__attribute__((noinline)) const u8* SkipStringBlocksSse2(const u8* p, const u8* const end) {
  EscapeCarry carry;
  alignas(16) u8 tail[64];
  for (;;) {
    const u8* block = p;
    const bool last = end - p < 64;
    if (last) {
      // Spaces stand in for the bytes past the end: neither quotes nor stops.
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, static_cast<size_t>(end - p));
      block = tail;
    }
    BlockMasks m;
    __m128i v[4];
    StopMasks(block, m, v);
    std::uint64_t escaped = carry.escaped_in;
    std::uint64_t bad = m.control;
    if ((m.backslash | carry.escaped_in | carry.hex_in) != 0) {
      EscapeMasks(v, m);
      bad |= ResolveEscapes(carry, m, escaped);
    }
    const u8* const at = BlockEnd(p, m, escaped, bad);
    if (at != p || last) return at == p ? nullptr : at;
    p += 64;
  }
}

#if defined(CORVANE_JSON_AVX2)
#define CORVANE_AVX2 __attribute__((target("avx2,bmi")))

CORVANE_AVX2 inline std::uint64_t Bits(__m256i a, __m256i b) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(a))) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b))) << 32);
}

CORVANE_AVX2 inline __m256i Eq(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

// Unsigned v <= 0x1f per byte.
CORVANE_AVX2 inline __m256i Control(__m256i v) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v);
}

// Per byte, the classes below for a lookup of each half byte.
CORVANE_AVX2 inline __m256i Classes(__m256i v, __m256i lo_table, __m256i hi_table) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(lo_table, lo), _mm256_shuffle_epi8(hi_table, hi));
}

// Bytes whose class has none of `which`.
CORVANE_AVX2 inline __m256i Without(__m256i classes, char which) {
  return _mm256_cmpeq_epi8(_mm256_and_si256(classes, _mm256_set1_epi8(which)),
                           _mm256_setzero_si256());
}

// The same with 32-byte vectors, on machines that have AVX2: the bytes that
// may follow a backslash and the hexadecimal digits come from one lookup of
// each half byte.
__attribute__((noinline)) CORVANE_AVX2 const u8* SkipStringBlocksAvx2(const u8* p,
                                                                     const u8* const end) {
  // Bits 0-3: may follow a backslash ('"' '/'; '\'; b f n; r t u by their
  // high half byte); bits 4-6: hexadecimal digit (0-9; A-F; a-f).
  const __m256i lo_table = _mm256_setr_epi8(
      0x10, 0x70, 0x7D, 0x70, 0x78, 0x78, 0x74, 0x10, 0x10, 0x10, 0, 0, 0x02, 0, 0x04, 0x01,
      0x10, 0x70, 0x7D, 0x70, 0x78, 0x78, 0x74, 0x10, 0x10, 0x10, 0, 0, 0x02, 0, 0x04, 0x01);
  const __m256i hi_table = _mm256_setr_epi8(
      0, 0, 0x01, 0x10, 0x20, 0x02, 0x44, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0x01, 0x10, 0x20, 0x02, 0x44, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
  EscapeCarry carry;
  alignas(32) u8 tail[64];
  for (;;) {
    const u8* block = p;
    const bool last = end - p < 64;
    if (last) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, static_cast<size_t>(end - p));
      block = tail;
    }
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    BlockMasks m;
    m.quote = Bits(Eq(a, '"'), Eq(b, '"'));
    m.backslash = Bits(Eq(a, '\\'), Eq(b, '\\'));
    m.control = Bits(Control(a), Control(b));
    std::uint64_t escaped = carry.escaped_in;
    std::uint64_t bad = m.control;
    if ((m.backslash | carry.escaped_in | carry.hex_in) != 0) {
      const __m256i ca = Classes(a, lo_table, hi_table), cb = Classes(b, lo_table, hi_table);
      m.escapable = ~Bits(Without(ca, 0x0F), Without(cb, 0x0F));
      m.hex = ~Bits(Without(ca, 0x70), Without(cb, 0x70));
      m.u = Bits(Eq(a, 'u'), Eq(b, 'u'));
      bad |= ResolveEscapes(carry, m, escaped);
    }
    const u8* const at = BlockEnd(p, m, escaped, bad);
    if (at != p || last) return at == p ? nullptr : at;
    p += 64;
  }
}
#endif

// AVX2 when the machine has it, else SSE2; chosen once.
const u8* SkipStringBlocks(const u8* p, const u8* const end) {
#if defined(CORVANE_JSON_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return SkipStringBlocksAvx2(p, end);
#endif
  return SkipStringBlocksSse2(p, end);
}
#endif

// ---- UTF-8 ----

// The length (1 to 4) of the valid UTF-8 sequence at `p`, or 0 when the byte
// at `p` does not start one: a stray continuation byte, an overlong form, an
// encoded surrogate, a code point above U+10FFFF or a cut-off sequence. An
// invalid sequence is replaced byte by byte, so callers step over one byte.
inline int Utf8Length(const u8* p, const u8* end) {
  const u8 c = p[0];
  if (c < 0x80) return 1;
  const size_t left = static_cast<size_t>(end - p);
  auto cont = [](u8 b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    u8 lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    u8 lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The code point of the valid sequence of `len` bytes at `p`.
inline char32_t Utf8Decode(const u8* p, int len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

void Utf8Append(std::string& out, char32_t c) {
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
    const char b[] = {static_cast<char>(0xF0 | (c >> 18)),
                      static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ---- Case folding of keys ----

// A representative of the code point's simple case folding class. The dotted
// capital I and the dotless small i fold only in Turkic rules, so they stay
// apart from i and I.
char32_t Fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c == 0x130 || c == 0x131) return c;
  return static_cast<char32_t>(
      utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
}

// The next code point of `s` from `i`, an invalid byte read as U+FFFD.
char32_t NextRune(std::string_view s, size_t& i) {
  const u8* p = reinterpret_cast<const u8*>(s.data()) + i;
  const int len = Utf8Length(p, reinterpret_cast<const u8*>(s.data()) + s.size());
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return Utf8Decode(p, len);
}

bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const u8 x = static_cast<u8>(a[i]), y = static_cast<u8>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (Fold(x) != Fold(y)) return false;
      ++i;
      ++j;
      continue;
    }
    if (Fold(NextRune(a, i)) != Fold(NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// ---- Faults ----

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
    Utf8Append(s, c);
  }
  s += '\'';
  return s;
}

struct Fault {
  enum Kind { kNone, kEnd, kChar, kDepth } kind = kNone;
  u8 c = 0;
  std::string_view context;
  std::string literal;  // for "in literal true (expecting 'r')"

  std::string Text() const {
    switch (kind) {
      case kEnd:
        return "unexpected end of JSON input";
      case kDepth:
        return "exceeded max depth";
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
};

// ---- Output of the scanner ----

// The scanner's output when it only checks.
struct NoSink {
  static constexpr Stop kStop = Stop::kSkip;
  void Gap(const u8*, const u8*) {}
  void Replace(const u8*, size_t, std::string_view) {}
};

// The scanner's output when compacting: the input is copied in spans, leaving
// out whitespace and putting escapes in place of the HTML-sensitive characters.
struct CompactSink {
  static constexpr Stop kStop = Stop::kRaw;
  std::string* out;
  const u8* mark;  // start of the input not yet copied

  void Gap(const u8* from, const u8* to) {
    out->append(reinterpret_cast<const char*>(mark), static_cast<size_t>(from - mark));
    mark = to;
  }
  void Replace(const u8* at, size_t n, std::string_view with) {
    out->append(reinterpret_cast<const char*>(mark), static_cast<size_t>(at - mark));
    out->append(with);
    mark = at + n;
  }
  void Flush(const u8* to) { Gap(to, to); }
};

// ---- The scanner ----

class Scanner {
 public:
  explicit Scanner(std::string_view in)
      : p_(reinterpret_cast<const u8*>(in.data())), end_(p_ + in.size()) {}

  const u8* p_;
  const u8* const end_;
  Fault fault_;

  bool AtEnd() const { return p_ == end_; }

  bool End() {
    fault_.kind = Fault::kEnd;
    return false;
  }
  bool Bad(u8 c, std::string_view context) {
    fault_.kind = Fault::kChar;
    fault_.c = c;
    fault_.context = context;
    return false;
  }
  bool TooDeep() {
    fault_.kind = Fault::kDepth;
    return false;
  }

  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }

  template <class Sink>
  void Space(Sink& sink) {
    if (p_ == end_ || !IsSpace(*p_)) return;
    const u8* q = p_;
    while (q != end_ && IsSpace(*q)) ++q;
    sink.Gap(p_, q);
    p_ = q;
  }

  // After the one value: only whitespace may follow.
  bool Trailer() {
    SkipSpace();
    if (p_ != end_) return Bad(*p_, "after top-level value");
    return true;
  }

  // The escape at p_ (a backslash); checked, not decoded.
  bool Escape() {
    if (end_ - p_ < 2) return End();
    const u8 e = p_[1];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        return true;
      case 'u':
        for (int i = 2; i < 6; ++i) {
          if (end_ - p_ <= i) return End();
          if (!IsHex(p_[i])) return Bad(p_[i], "in \\u hexadecimal character escape");
        }
        p_ += 6;
        return true;
      default:
        return Bad(e, "in string escape code");
    }
  }

  // The string that starts at p_ (a double quote); checked, and compacted
  // into the sink.
  template <class Sink>
  [[gnu::always_inline]] bool String(Sink& sink) {
    ++p_;
#if defined(__SSE2__)
    if constexpr (Sink::kStop == Stop::kSkip) {
      // Walk the stops of each 16-byte block without reloading it: most
      // strings with escapes have several in a block. A string that goes on
      // for more than a few blocks is left to the 64-byte masks from a byte
      // that no escape covers; a fault there (or no end) is found here.
      const u8* const body = p_;
      while (end_ - p_ >= 16) {
        if (p_ - body >= 48) {
          if (const u8* const after = SkipStringBlocks(p_, end_)) {
            p_ = after;
            return true;
          }
          break;
        }
        const u8* const base = p_;
        unsigned m = static_cast<unsigned>(
            StopMask<Stop::kSkip>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base))));
        while (m != 0) {
          const u8* const q = base + __builtin_ctz(m);
          if (*q == '"') {
            p_ = q + 1;
            return true;
          }
          if (*q < 0x20) return Bad(*q, "in string literal");
          // A backslash: a short escape, or \u and four hex digits.
          const int len = end_ - q >= 6 ? kEscapeLength[q[1]] : 0;
          if (len == 0 || (len == 6 && !(kHexDigit[q[2]] & kHexDigit[q[3]] & kHexDigit[q[4]] &
                                         kHexDigit[q[5]]))) {
            p_ = q;
            if (!Escape()) return false;  // else a good escape near the end
          } else {
            p_ = q + len;
          }
          const auto k = static_cast<unsigned>(p_ - base);
          if (k >= 16) break;
          m &= ~0u << k;
        }
        if (m == 0) p_ = base + 16;
      }
    }
#endif
    for (;;) {
      p_ += PlainRun<Sink::kStop>(p_, end_);
      if (p_ == end_) return End();
      const u8 c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x20) return Bad(c, "in string literal");
      if constexpr (Sink::kStop == Stop::kRaw) {
        switch (c) {
          case '<': sink.Replace(p_, 1, "\\u003c"); break;
          case '>': sink.Replace(p_, 1, "\\u003e"); break;
          case '&': sink.Replace(p_, 1, "\\u0026"); break;
          default:  // 0xE2
            if (end_ - p_ >= 3 && p_[1] == 0x80 && (p_[2] == 0xA8 || p_[2] == 0xA9)) {
              sink.Replace(p_, 3, p_[2] == 0xA8 ? "\\u2028" : "\\u2029");
              p_ += 2;
            }
            break;
        }
        ++p_;
      }
    }
  }

  // The number at p_ ('-' or a digit).
  bool Number() {
    const u8* p = p_;
    if (*p == '-') {
      if (++p == end_) return End();
      if (!IsDigit(*p)) return Bad(*p, "in numeric literal");
    }
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && IsDigit(*p)) ++p;
    }
    if (p != end_ && *p == '.') {
      if (++p == end_) return End();
      if (!IsDigit(*p)) return Bad(*p, "after decimal point in numeric literal");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      if (++p == end_) return End();
      if (*p == '+' || *p == '-') {
        if (++p == end_) return End();
      }
      if (!IsDigit(*p)) return Bad(*p, "in exponent of numeric literal");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    p_ = p;
    return true;
  }

  // The literal at p_, whose first byte is word[0].
  bool Literal(std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (static_cast<size_t>(end_ - p_) <= i) return End();
      if (p_[i] != static_cast<u8>(word[i])) {
        Bad(p_[i], "");
        fault_.literal = "in literal " + std::string(word) + " (expecting " +
                         QuoteChar(static_cast<u8>(word[i])) + ")";
        return false;
      }
    }
    p_ += word.size();
    return true;
  }

  // One whole value from p_ (whitespace before it already passed), inside
  // `depth` open objects and arrays. Iterative: the open containers are a bit
  // stack (1 = object), a word written whole when the first bit in it is set.
  template <class Sink>
  bool Value(Sink& sink, int depth) {
    std::uint64_t objects[kMaxDepth / 64 + 1];
    int d = 0;
    auto push = [&](bool object) {
      std::uint64_t& w = objects[d >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (d & 63);
      if ((d & 63) == 0) {
        w = object ? bit : 0;
      } else if (object) {
        w |= bit;
      } else {
        w &= ~bit;
      }
      ++d;
    };
    auto in_object = [&] { return ((objects[(d - 1) >> 6] >> ((d - 1) & 63)) & 1) != 0; };

  value:
    if (p_ == end_) return End();
    switch (*p_) {
      case '{':
        if (depth + d >= kMaxDepth) return TooDeep();
        push(true);
        ++p_;
        Space(sink);
        if (p_ == end_) return End();
        if (*p_ == '}') {
          ++p_;
          --d;
          goto after;
        }
        goto key;
      case '[':
        if (depth + d >= kMaxDepth) return TooDeep();
        push(false);
        ++p_;
        Space(sink);
        if (p_ == end_) return End();
        if (*p_ == ']') {
          ++p_;
          --d;
          goto after;
        }
        goto value;
      case '"':
        if (!String(sink)) return false;
        goto after;
      case 't':
        if (!Literal("true")) return false;
        goto after;
      case 'f':
        if (!Literal("false")) return false;
        goto after;
      case 'n':
        if (!Literal("null")) return false;
        goto after;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!Number()) return false;
        goto after;
      default:
        return Bad(*p_, "looking for beginning of value");
    }

  key:  // p_ is at a byte, which must open the member's key
    if (*p_ != '"') return Bad(*p_, "looking for beginning of object key string");
    if (!String(sink)) return false;
    Space(sink);
    if (p_ == end_) return End();
    if (*p_ != ':') return Bad(*p_, "after object key");
    ++p_;
    Space(sink);
    goto value;

  after:
    if (d == 0) return true;
    Space(sink);
    if (p_ == end_) return End();
    if (in_object()) {
      if (*p_ == ',') {
        ++p_;
        Space(sink);
        if (p_ == end_) return End();
        goto key;
      }
      if (*p_ == '}') {
        ++p_;
        --d;
        goto after;
      }
      return Bad(*p_, "after object key:value pair");
    }
    if (*p_ == ',') {
      ++p_;
      Space(sink);
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      --d;
      goto after;
    }
    return Bad(*p_, "after array element");
  }

  // The string at p_ (a double quote) when its closing quote comes first in
  // the 16 bytes after it: passed, and (for a decoding stop) seen in `text`.
  // False, with nothing moved, for every other string.
  template <Stop S>
  [[gnu::always_inline]] bool ShortString(std::string_view& text) {
#if defined(__SSE2__)
    if (end_ - p_ > 16) {
      const unsigned m = static_cast<unsigned>(
          StopMask<S>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 1))));
      if (m != 0) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(m));
        if (p_[1 + n] == '"') {
          text = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
          p_ += n + 2;
          return true;
        }
      }
    }
#endif
    static_cast<void>(text);
    return false;
  }

  // The string at p_ (a double quote), decoded: escapes resolved, lone
  // surrogate escapes and bytes that are not valid UTF-8 replaced by U+FFFD.
  // `text` views the input when nothing needed changing, else `buf`.
  bool DecodeString(std::string_view& text, std::string& buf) {
    const u8* const body = ++p_;
#if defined(__SSE2__)
    // Fast path for short keys and values: a closing quote first in 16 bytes.
    if (end_ - p_ >= 16) {
      const unsigned m = static_cast<unsigned>(
          StopMask<Stop::kDecode>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_))));
      if (m != 0 && p_[__builtin_ctz(m)] == '"') {
        p_ += __builtin_ctz(m);
        text = std::string_view(reinterpret_cast<const char*>(body),
                                static_cast<size_t>(p_ - body));
        ++p_;
        return true;
      }
    }
#endif
    // Fast path: plain bytes and valid UTF-8 up to the closing quote.
    for (;;) {
      p_ += PlainRun<Stop::kDecode>(p_, end_);
      if (p_ == end_) return End();
      if (*p_ < 0x80) break;
      const int len = Utf8Length(p_, end_);
      if (len == 0) break;
      p_ += len;
    }
    if (*p_ == '"') {
      text = std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(p_ - body));
      ++p_;
      return true;
    }
    buf.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(p_ - body));
    for (;;) {
      const size_t n = PlainRun<Stop::kDecode>(p_, end_);
      buf.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      if (p_ == end_) return End();
      const u8 c = *p_;
      if (c == '"') {
        ++p_;
        text = buf;
        return true;
      }
      if (c >= 0x80) {
        const int len = Utf8Length(p_, end_);
        if (len == 0) {
          buf += kReplacement;
          ++p_;
        } else {
          buf.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
          p_ += len;
        }
        continue;
      }
      if (c < 0x20) return Bad(c, "in string literal");
      // A backslash.
      const u8* const esc = p_;
      if (!Escape()) return false;
      switch (esc[1]) {
        case 'b': buf += '\b'; break;
        case 'f': buf += '\f'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        case 'u': {
          char32_t r = Hex4(esc + 2);
          if (r >= 0xD800 && r < 0xE000) {
            // A pair is a high surrogate escape then a low one; anything
            // else leaves a lone surrogate, written as U+FFFD.
            char32_t lo = 0;
            if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && IsHex(p_[2]) &&
                IsHex(p_[3]) && IsHex(p_[4]) && IsHex(p_[5])) {
              lo = Hex4(p_ + 2);
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          Utf8Append(buf, r);
          break;
        }
        default: buf += static_cast<char>(esc[1]); break;  // " \ /
      }
    }
  }

  static char32_t Hex4(const u8* p) {
    return static_cast<char32_t>((HexValue(p[0]) << 12) | (HexValue(p[1]) << 8) |
                                 (HexValue(p[2]) << 4) | HexValue(p[3]));
  }
};

// The JSON type of the value whose first byte is `c`, or nullptr when no
// value starts with it.
const char* KindOf(u8 c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return (c == '-' || IsDigit(c)) ? "number" : nullptr;
  }
}

// The signed 64-bit value of an integer literal (checked syntax, no fraction
// or exponent), or nothing when it does not fit.
std::optional<std::int64_t> ParseInt(std::string_view lit) {
  const bool neg = !lit.empty() && lit[0] == '-';
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (size_t i = neg ? 1 : 0; i < lit.size(); ++i) {
    const unsigned digit = static_cast<unsigned>(lit[i] - '0');
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (neg) return v == 0 ? 0 : static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

// What a read will put in one field, kept until the whole input has passed.
struct Pending {
  bool set = false;
  std::string_view text;  // into the input or into buf
  std::string buf;
  std::int64_t number = 0;
};

// The field that a member's key selects: the exact key first, then the first
// key equal under case folding; -1 for none.
int MatchField(std::string_view key, std::span<const FieldSpec> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view want = fields[i].key;
    // Two ASCII first bytes that fold apart settle it without a call.
    if (!key.empty() && !want.empty()) {
      const u8 a = static_cast<u8>(key[0]), b = static_cast<u8>(want[0]);
      if (a < 0x80 && b < 0x80 && Fold(a) != Fold(b)) continue;
    }
    if (FoldEqual(key, want)) return static_cast<int>(i);
  }
  return -1;
}

base::Error EndOfInput() { return base::Error("unexpected end of JSON input"); }

constexpr std::string_view kTypeError = "json: cannot unmarshal ";

base::Error ReadMembers(Scanner& s, std::span<const FieldSpec> fields, std::span<Pending> pending) {
  NoSink none;
  std::string key_buf;
  std::string type_error;  // the first wrong type; syntax faults come first
  ++s.p_;  // '{'
  s.SkipSpace();
  if (s.AtEnd()) return EndOfInput();
  if (*s.p_ == '}') {
    ++s.p_;
  } else {
    for (;;) {
      if (*s.p_ != '"') {
        s.Bad(*s.p_, "looking for beginning of object key string");
        return base::Error(s.fault_.Text());
      }
      std::string_view key;
      if (!s.ShortString<Stop::kDecode>(key) && !s.DecodeString(key, key_buf)) {
        return base::Error(s.fault_.Text());
      }
      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();
      if (*s.p_ != ':') {
        s.Bad(*s.p_, "after object key");
        return base::Error(s.fault_.Text());
      }
      ++s.p_;
      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();

      const int f = MatchField(key, fields);
      const u8 c = *s.p_;
      bool done = false;
      if (f >= 0 && c != 'n') {
        const FieldSpec& field = fields[static_cast<size_t>(f)];
        Pending& pend = pending[static_cast<size_t>(f)];
        const char* kind = KindOf(c);
        if (std::holds_alternative<std::string*>(field.target)) {
          if (c == '"') {
            if (!s.DecodeString(pend.text, pend.buf)) return base::Error(s.fault_.Text());
            pend.set = true;
            done = true;
          } else if (kind != nullptr && type_error.empty()) {
            type_error = std::string(kTypeError) + kind + " into field " + std::string(field.key) +
                         " of type string";
          }
        } else if (kind != nullptr && std::string_view(kind) == "number") {
          const u8* start = s.p_;
          if (!s.Number()) return base::Error(s.fault_.Text());
          done = true;
          const std::string_view lit(reinterpret_cast<const char*>(start),
                                     static_cast<size_t>(s.p_ - start));
          std::optional<std::int64_t> v;
          if (lit.find_first_of(".eE") == std::string_view::npos) v = ParseInt(lit);
          if (v) {
            pend.number = *v;
            pend.set = true;
          } else if (type_error.empty()) {
            type_error = std::string(kTypeError) + "number " + std::string(lit) + " into field " +
                         std::string(field.key) + " of type int64";
          }
        } else if (kind != nullptr && type_error.empty()) {
          type_error = std::string(kTypeError) + kind + " into field " + std::string(field.key) +
                       " of type int64";
        }
      }
      std::string_view skipped;
      if (!done && !(c == '"' && s.ShortString<Stop::kSkip>(skipped)) && !s.Value(none, 1)) {
        return base::Error(s.fault_.Text());
      }

      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();
      if (*s.p_ == ',') {
        ++s.p_;
        s.SkipSpace();
        if (s.AtEnd()) return EndOfInput();
        continue;
      }
      if (*s.p_ == '}') {
        ++s.p_;
        break;
      }
      s.Bad(*s.p_, "after object key:value pair");
      return base::Error(s.fault_.Text());
    }
  }
  if (!s.Trailer()) return base::Error(s.fault_.Text());
  if (!type_error.empty()) return base::Error(std::move(type_error));

  // The whole input is good: hand the values over.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!pending[i].set) continue;
    if (auto* const* str = std::get_if<std::string*>(&fields[i].target)) {
      (*str)->assign(pending[i].text);
    } else {
      *std::get<std::int64_t*>(fields[i].target) = pending[i].number;
    }
  }
  return base::Error();
}

}  // namespace

// ---- Writing ----

void AppendString(std::string& out, std::string_view s) {
  // The output is written through a pointer into room made ahead: the text's
  // size plus a margin, grown when escapes use it up, cut to size at the end.
  const size_t old_size = out.size();
  out.resize(old_size + s.size() + s.size() / 8 + 64);
  char* w = out.data() + old_size;
  char* limit = out.data() + out.size();
  // Room for one 16-byte block and the longest escape after it.
  auto make_room = [&] {
    if (limit - w >= 32) return;
    const size_t at = static_cast<size_t>(w - out.data());
    out.resize(out.size() + std::max<size_t>(out.size() / 2, 64));
    w = out.data() + at;
    limit = out.data() + out.size();
  };
  auto put = [&](std::string_view t) {
    std::memcpy(w, t.data(), t.size());
    w += t.size();
  };

  const u8* p = reinterpret_cast<const u8*>(s.data());
  const u8* const end = p + s.size();
  *w++ = '"';
  for (;;) {
#if defined(__SSE2__)
    // Store each block whole, then keep only its plain bytes.
    while (end - p >= 16) {
      make_room();
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const int m = StopMask<Stop::kWrite>(v);
      if (m == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const int i = __builtin_ctz(static_cast<unsigned>(m));
      p += i;
      w += i;
      break;
    }
#endif
    make_room();
    while (p != end && !kStopTable<Stop::kWrite>[*p]) {
      *w++ = static_cast<char>(*p++);
      make_room();
    }
    if (p == end) break;
    const u8 c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          put(std::string_view(esc, sizeof esc));
          break;
        }
      }
      ++p;
      continue;
    }
    const int len = Utf8Length(p, end);
    if (len == 0) {
      put("\\ufffd");
      ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      put(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      put(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len)));
      p += len;
    }
  }
  *w++ = '"';
  out.resize(static_cast<size_t>(w - out.data()));
}

base::Error AppendRaw(std::string& out, std::string_view raw) {
  const size_t old_size = out.size();
  out.reserve(old_size + raw.size());
  Scanner s(raw);
  s.SkipSpace();
  CompactSink sink{&out, s.p_};
  bool ok = s.Value(sink, 0);
  if (ok) {
    sink.Flush(s.p_);
    ok = s.Trailer();
  }
  if (!ok) {
    out.resize(old_size);
    return base::Error(s.fault_.Text());
  }
  return base::Error();
}

void AppendStringTable(std::string& out, StringTable table) {
  std::vector<const std::pair<std::string_view, std::string_view>*> members;
  members.reserve(table.size());
  for (const auto& m : table) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* m : members) {
    if (!first) out += ',';
    first = false;
    AppendString(out, m->first);
    out += ':';
    AppendString(out, m->second);
  }
  out += '}';
}

void ObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::StringOmitEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) String(key, value);
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, std::int64_t value) {
  Key(key);
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  return *this;
}

ObjectWriter& ObjectWriter::Table(std::string_view key, StringTable table) {
  Key(key);
  AppendStringTable(out_, table);
  return *this;
}

base::Error ObjectWriter::Raw(std::string_view key, std::string_view raw) {
  const size_t old_size = out_.size();
  const bool was_first = first_;
  Key(key);
  base::Error err = AppendRaw(out_, raw);
  if (!err.ok()) {
    out_.resize(old_size);
    first_ = was_first;
  }
  return err;
}

// ---- Reading ----

base::Error ReadObject(std::string_view input, std::span<const FieldSpec> fields) {
  Scanner s(input);
  s.SkipSpace();
  if (s.AtEnd()) return EndOfInput();
  const u8 c = *s.p_;
  if (c != '{') {
    // Not an object: null reads as nothing, any other value is refused once
    // the whole input is known to be good JSON.
    const char* kind = KindOf(c);
    NoSink none;
    if (kind == nullptr) {
      s.Bad(c, "looking for beginning of value");
      return base::Error(s.fault_.Text());
    }
    if (!s.Value(none, 0) || !s.Trailer()) return base::Error(s.fault_.Text());
    if (c == 'n') return base::Error();
    return base::Error(std::string(kTypeError) + kind + " into value of type object");
  }
  // Room for a few fields on the stack; the type probe needs one.
  if (fields.size() <= 2) {
    std::array<Pending, 2> pending;
    return ReadMembers(s, fields, std::span<Pending>(pending.data(), fields.size()));
  }
  constexpr size_t kInline = 8;
  if (fields.size() <= kInline) {
    std::array<Pending, kInline> pending;
    return ReadMembers(s, fields, std::span<Pending>(pending.data(), fields.size()));
  }
  std::vector<Pending> pending(fields.size());
  return ReadMembers(s, fields, pending);
}

bool Valid(std::string_view input) {
  Scanner s(input);
  NoSink none;
  s.SkipSpace();
  return s.Value(none, 0) && s.Trailer();
}

}  // namespace corvane::json
