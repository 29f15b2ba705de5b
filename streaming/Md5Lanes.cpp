#include "streaming/Md5Lanes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

#include "package/FileUtil.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define MD5_LANES_X86 1
#include <cpuid.h>
#endif

namespace streaming {

namespace {

constexpr int kMaxLanes = 8;

// The chaining words of every lane: word w of lane j at state[w][j].
struct LaneState {
  uint32_t words[4][kMaxLanes];
};

inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

#ifdef MD5_LANES_X86

// The Windows compilers do not keep the stack aligned to 32 bytes for spilled wide registers:
// there the lanes stop at four.
#ifndef _WIN32
#define MD5_LANES_WIDE 1
#endif

typedef uint32_t V4 __attribute__((vector_size(16)));
#ifdef MD5_LANES_WIDE
typedef uint32_t V8 __attribute__((vector_size(32)));
#endif

// The block function of RFC 1321 on N lanes at once; lane j reads its blocks at p[j], p[j] +
// step[j], ... (a step of 0 keeps an idle lane on one block, whose result is not used).
#define LANE_ROTL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))
#define LANE_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define LANE_G(b, c, d) (((b) & (d)) | ((c) & ~(d)))
#define LANE_H(b, c, d) ((b) ^ (c) ^ (d))
#define LANE_I(b, c, d) ((c) ^ ((b) | ~(d)))
#define LANE_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);            \
  a = LANE_ROTL(a, s) + (b);

template <typename V, int N>
__attribute__((always_inline)) inline void LaneBlocks(LaneState* state, const uint8_t* const* start,
                                                      const size_t* step, uint64_t blocks) {
  V a, b, c, d;
  std::memcpy(&a, state->words[0], sizeof a);
  std::memcpy(&b, state->words[1], sizeof b);
  std::memcpy(&c, state->words[2], sizeof c);
  std::memcpy(&d, state->words[3], sizeof d);
  const uint8_t* p[N];
  for (int j = 0; j < N; ++j) p[j] = start[j];
  for (; blocks > 0; --blocks) {
    uint32_t w[16][N];
    for (int j = 0; j < N; ++j) {
      for (int i = 0; i < 16; ++i) w[i][j] = LoadLe32(p[j] + 4 * i);
      p[j] += step[j];
    }
    V x[16];
    for (int i = 0; i < 16; ++i) std::memcpy(&x[i], w[i], sizeof x[i]);
    const V aa = a, bb = b, cc = c, dd = d;

    LANE_STEP(LANE_F, a, b, c, d, x[0], 0xd76aa478, 7)
    LANE_STEP(LANE_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    LANE_STEP(LANE_F, c, d, a, b, x[2], 0x242070db, 17)
    LANE_STEP(LANE_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    LANE_STEP(LANE_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    LANE_STEP(LANE_F, d, a, b, c, x[5], 0x4787c62a, 12)
    LANE_STEP(LANE_F, c, d, a, b, x[6], 0xa8304613, 17)
    LANE_STEP(LANE_F, b, c, d, a, x[7], 0xfd469501, 22)
    LANE_STEP(LANE_F, a, b, c, d, x[8], 0x698098d8, 7)
    LANE_STEP(LANE_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    LANE_STEP(LANE_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    LANE_STEP(LANE_F, b, c, d, a, x[11], 0x895cd7be, 22)
    LANE_STEP(LANE_F, a, b, c, d, x[12], 0x6b901122, 7)
    LANE_STEP(LANE_F, d, a, b, c, x[13], 0xfd987193, 12)
    LANE_STEP(LANE_F, c, d, a, b, x[14], 0xa679438e, 17)
    LANE_STEP(LANE_F, b, c, d, a, x[15], 0x49b40821, 22)

    LANE_STEP(LANE_G, a, b, c, d, x[1], 0xf61e2562, 5)
    LANE_STEP(LANE_G, d, a, b, c, x[6], 0xc040b340, 9)
    LANE_STEP(LANE_G, c, d, a, b, x[11], 0x265e5a51, 14)
    LANE_STEP(LANE_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    LANE_STEP(LANE_G, a, b, c, d, x[5], 0xd62f105d, 5)
    LANE_STEP(LANE_G, d, a, b, c, x[10], 0x02441453, 9)
    LANE_STEP(LANE_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    LANE_STEP(LANE_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    LANE_STEP(LANE_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    LANE_STEP(LANE_G, d, a, b, c, x[14], 0xc33707d6, 9)
    LANE_STEP(LANE_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    LANE_STEP(LANE_G, b, c, d, a, x[8], 0x455a14ed, 20)
    LANE_STEP(LANE_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    LANE_STEP(LANE_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    LANE_STEP(LANE_G, c, d, a, b, x[7], 0x676f02d9, 14)
    LANE_STEP(LANE_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    LANE_STEP(LANE_H, a, b, c, d, x[5], 0xfffa3942, 4)
    LANE_STEP(LANE_H, d, a, b, c, x[8], 0x8771f681, 11)
    LANE_STEP(LANE_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    LANE_STEP(LANE_H, b, c, d, a, x[14], 0xfde5380c, 23)
    LANE_STEP(LANE_H, a, b, c, d, x[1], 0xa4beea44, 4)
    LANE_STEP(LANE_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    LANE_STEP(LANE_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    LANE_STEP(LANE_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    LANE_STEP(LANE_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    LANE_STEP(LANE_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    LANE_STEP(LANE_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    LANE_STEP(LANE_H, b, c, d, a, x[6], 0x04881d05, 23)
    LANE_STEP(LANE_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    LANE_STEP(LANE_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    LANE_STEP(LANE_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    LANE_STEP(LANE_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    LANE_STEP(LANE_I, a, b, c, d, x[0], 0xf4292244, 6)
    LANE_STEP(LANE_I, d, a, b, c, x[7], 0x432aff97, 10)
    LANE_STEP(LANE_I, c, d, a, b, x[14], 0xab9423a7, 15)
    LANE_STEP(LANE_I, b, c, d, a, x[5], 0xfc93a039, 21)
    LANE_STEP(LANE_I, a, b, c, d, x[12], 0x655b59c3, 6)
    LANE_STEP(LANE_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    LANE_STEP(LANE_I, c, d, a, b, x[10], 0xffeff47d, 15)
    LANE_STEP(LANE_I, b, c, d, a, x[1], 0x85845dd1, 21)
    LANE_STEP(LANE_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    LANE_STEP(LANE_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    LANE_STEP(LANE_I, c, d, a, b, x[6], 0xa3014314, 15)
    LANE_STEP(LANE_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    LANE_STEP(LANE_I, a, b, c, d, x[4], 0xf7537e82, 6)
    LANE_STEP(LANE_I, d, a, b, c, x[11], 0xbd3af235, 10)
    LANE_STEP(LANE_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    LANE_STEP(LANE_I, b, c, d, a, x[9], 0xeb86d391, 21)

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  std::memcpy(state->words[0], &a, sizeof a);
  std::memcpy(state->words[1], &b, sizeof b);
  std::memcpy(state->words[2], &c, sizeof c);
  std::memcpy(state->words[3], &d, sizeof d);
}

#undef LANE_ROTL
#undef LANE_F
#undef LANE_G
#undef LANE_H
#undef LANE_I
#undef LANE_STEP

__attribute__((target("sse2"))) void Blocks4(LaneState* state, const uint8_t* const* p, const size_t* step,
                                             uint64_t blocks) {
  LaneBlocks<V4, 4>(state, p, step, blocks);
}

#ifdef MD5_LANES_WIDE
__attribute__((target("avx2"))) void Blocks8(LaneState* state, const uint8_t* const* p, const size_t* step,
                                             uint64_t blocks) {
  LaneBlocks<V8, 8>(state, p, step, blocks);
}
#endif

int ProcessorLanes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 1;
  const bool sse2 = (edx & bit_SSE2) != 0;
  bool avx2 = false;
  // AVX2 needs the system to save the wide registers too (XCR0 bits 1 and 2).
  if ((ecx & bit_OSXSAVE) && (ecx & bit_AVX) && __get_cpuid_max(0, nullptr) >= 7) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) == 6) {
      __cpuid_count(7, 0, eax, ebx, ecx, edx);
      avx2 = (ebx & bit_AVX2) != 0;
    }
  }
#ifndef MD5_LANES_WIDE
  avx2 = false;
#endif
  return avx2 ? 8 : sse2 ? 4 : 1;
}

#else

int ProcessorLanes() { return 1; }

#endif

std::atomic<int> g_limit{0};

int LanesInUse() {
  static const int processor = ProcessorLanes();
  const int limit = g_limit.load(std::memory_order_relaxed);
  if (limit <= 0 || limit >= processor) return processor;
  return limit >= 4 ? 4 : 1;
}

void Blocks(int lanes, LaneState* state, const uint8_t* const* p, const size_t* step, uint64_t blocks) {
#ifdef MD5_LANES_X86
#ifdef MD5_LANES_WIDE
  if (lanes == 8) {
    Blocks8(state, p, step, blocks);
    return;
  }
#else
  (void)lanes;
#endif
  Blocks4(state, p, step, blocks);
#else
  (void)lanes, (void)state, (void)p, (void)step, (void)blocks;
#endif
}

// Ends a message whose first `done` bytes went through the lane's state: the rest one block
// after another, then the padding.
void FinishLane(const LaneState& state, int lane, Md5Job* job, uint64_t done) {
  Md5Context ctx;
  Md5Init(&ctx);
  for (int w = 0; w < 4; ++w) ctx.state[w] = state.words[w][lane];
  ctx.bitCount = done << 3;
  Md5Update(&ctx, job->data + done, static_cast<size_t>(job->length - done));
  Md5Final(&ctx, job->digest);
}

}  // namespace

int Md5Lanes() { return LanesInUse(); }

int SetMd5LanesForTesting(int lanes) {
  g_limit.store(lanes);
  return LanesInUse();
}

void Md5Many(Md5Job* jobs, size_t count) {
  const int lanes = LanesInUse();
  if (lanes <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      Md5Context ctx;
      Md5Buffer(jobs[i].data, static_cast<size_t>(jobs[i].length), &ctx, jobs[i].digest);
    }
    return;
  }
  // The longest messages go first, so that the lanes run out of work at about the same time.
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return jobs[x].length > jobs[y].length; });

  struct Lane {
    Md5Job* job = nullptr;
    uint64_t done = 0;    // bytes through the lane's state
    uint64_t blocks = 0;  // whole blocks still to go through it
  };
  Lane lane[kMaxLanes];
  LaneState state;
  std::memset(&state, 0, sizeof state);
  static const uint8_t idle[64] = {};
  size_t next = 0;
  int active = 0;
  // Gives the lane the next message with a whole block; the others are finished at once.
  auto fill = [&](int j) {
    while (next < count) {
      Md5Job* job = &jobs[order[next++]];
      if (job->length < 64) {
        Md5Context ctx;
        Md5Buffer(job->data, static_cast<size_t>(job->length), &ctx, job->digest);
        continue;
      }
      lane[j].job = job;
      lane[j].done = 0;
      lane[j].blocks = job->length / 64;
      state.words[0][j] = 0x67452301;
      state.words[1][j] = 0xefcdab89;
      state.words[2][j] = 0x98badcfe;
      state.words[3][j] = 0x10325476;
      ++active;
      return;
    }
    lane[j].job = nullptr;
  };
  for (int j = 0; j < lanes; ++j) fill(j);
  // While two messages or more are under way, the lanes go together for as many blocks as the
  // shortest of them has left; one message alone is faster one block after another. A pass
  // over eight lanes costs more than one over four, so it is taken only for more than four.
  while (active > 1) {
    // The messages under way move to the first lanes.
    for (int j = 0, free = -1; j < lanes; ++j) {
      if (lane[j].job == nullptr) {
        if (free < 0) free = j;
      } else if (free >= 0) {
        std::swap(lane[j], lane[free]);
        for (int w = 0; w < 4; ++w) std::swap(state.words[w][j], state.words[w][free]);
        ++free;
        while (free < j && lane[free].job != nullptr) ++free;
      }
    }
    const int width = active > 4 ? 8 : 4;
    uint64_t k = ~uint64_t{0};
    const uint8_t* p[kMaxLanes];
    size_t step[kMaxLanes];
    for (int j = 0; j < width; ++j) {
      if (lane[j].job != nullptr) {
        k = std::min(k, lane[j].blocks);
        p[j] = lane[j].job->data + lane[j].done;
        step[j] = 64;
      } else {
        p[j] = idle;
        step[j] = 0;
      }
    }
    Blocks(width, &state, p, step, k);
    for (int j = 0; j < width; ++j) {
      if (lane[j].job == nullptr) continue;
      lane[j].done += k * 64;
      lane[j].blocks -= k;
      if (lane[j].blocks == 0) {
        FinishLane(state, j, lane[j].job, lane[j].done);
        --active;
        fill(j);
      }
    }
  }
  for (int j = 0; j < lanes; ++j) {
    if (lane[j].job != nullptr) FinishLane(state, j, lane[j].job, lane[j].done);
  }
}

}  // namespace streaming
