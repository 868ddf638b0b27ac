// The block kernels: a string that is only checked is crossed in blocks of 64
// bytes, each turned into bit masks (quotes, backslashes, control bytes, the
// bytes that may follow a backslash, hexadecimal digits). Runs of backslashes
// are resolved with carries, not branches, so the escapes in prose cost no
// mispredictions. Two versions, SSE2 and AVX2 (the AVX2 one is compiled for
// that instruction set alone and chosen only when the machine has it), and
// the choice between them, made once at the first call.
//
// Thread safety: pure functions; the choice is an atomic pointer written at
// most once by the daemon (racing first calls write the same value) and
// again by tests through json/testing.hpp.

#include "json/kernels.hpp"

#include <cstring>

#include "json/testing.hpp"

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CORVANE_JSON_AVX2 1
#endif

namespace corvane::json::detail {
namespace {

#if defined(__SSE2__)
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
    e[i] = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(Eq(x, '"'), Eq(x, '\\')), _mm_or_si128(Eq(x, '/'), Eq(x, 'b'))),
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
[[gnu::always_inline]] inline std::uint64_t ResolveEscapes(EscapeCarry& carry, const BlockMasks& m,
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

// The SSE2 kernel, four 16-byte vectors a block; what it returns is said at
// SkipStringBlocksFn (kernels.hpp).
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
      0x10, 0x70, 0x7D, 0x70, 0x78, 0x78, 0x74, 0x10, 0x10, 0x10, 0, 0, 0x02, 0, 0x04, 0x01, 0x10,
      0x70, 0x7D, 0x70, 0x78, 0x78, 0x74, 0x10, 0x10, 0x10, 0, 0, 0x02, 0, 0x04, 0x01);
  const __m256i hi_table =
      _mm256_setr_epi8(0, 0, 0x01, 0x10, 0x20, 0x02, 0x44, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                       0x10, 0x20, 0x02, 0x44, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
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

#if defined(CORVANE_JSON_AVX2)
// Whether the machine has AVX2. The detection is run here because a test may
// ask during static initialisation, before the compiler's own constructor.
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// The best kernel of the machine.
SkipStringBlocksFn BestKernel() {
#if defined(CORVANE_JSON_AVX2)
  if (HasAvx2()) return SkipStringBlocksAvx2;
#endif
  return SkipStringBlocksSse2;
}

// The first call chooses, then hands over.
const u8* ChooseAndSkip(const u8* p, const u8* const end) {
  const SkipStringBlocksFn best = BestKernel();
  skip_string_blocks.store(best, std::memory_order_relaxed);
  return best(p, end);
}

// No block kernel: the caller checks the string with its run loop, as it
// does after a fault.
const u8* SkipStringBlocksNone(const u8*, const u8*) { return nullptr; }
#endif

}  // namespace

#if defined(__SSE2__)
std::atomic<SkipStringBlocksFn> skip_string_blocks{ChooseAndSkip};
#endif

}  // namespace corvane::json::detail

namespace corvane::json::testing {

std::span<const Kernel> AvailableKernels() {
  static constexpr Kernel kAll[] = {Kernel::kNone, Kernel::kSse2, Kernel::kAvx2};
#if defined(CORVANE_JSON_AVX2)
  static const bool avx2 = detail::HasAvx2();
  if (avx2) return kAll;
#endif
#if defined(__SSE2__)
  return std::span<const Kernel>(kAll, 2);
#else
  return std::span<const Kernel>(kAll, 1);  // no block kernel at all
#endif
}

bool ForceKernel(Kernel kernel) {
  bool available = kernel == Kernel::kAuto;
  for (const Kernel k : AvailableKernels()) available = available || k == kernel;
  if (!available) return false;
#if defined(__SSE2__)
  using namespace detail;
  SkipStringBlocksFn fn = ChooseAndSkip;
  switch (kernel) {
    case Kernel::kAuto: fn = BestKernel(); break;
    case Kernel::kNone: fn = SkipStringBlocksNone; break;
    case Kernel::kSse2: fn = SkipStringBlocksSse2; break;
    case Kernel::kAvx2:
#if defined(CORVANE_JSON_AVX2)
      fn = SkipStringBlocksAvx2;
#endif
      break;
  }
  skip_string_blocks.store(fn, std::memory_order_relaxed);
#endif
  return true;
}

const char* KernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::kAuto: return "auto";
    case Kernel::kNone: return "none";
    case Kernel::kSse2: return "sse2";
    case Kernel::kAvx2: return "avx2";
  }
  return "unknown";
}

}  // namespace corvane::json::testing
