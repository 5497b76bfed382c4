// R250 random numbers; see ExtMath.h.
#include "base/ExtMath.h"

#include <cstdint>

namespace tak {

namespace {

// Process-wide random generator.
struct MathState {
  R250State Gen;        // the generator behind __srand/__rand
  bool Seeded = false;  // false until __srand or the first draw, which seeds with 1
};

MathState& State() {
  static MathState s;
  return s;
}

R250State& ProcessGenerator() {
  MathState& s = State();
  if (!s.Seeded) {
    R250Seed(s.Gen, 1);
    s.Seeded = true;
  }
  return s.Gen;
}

}  // namespace

unsigned int R250SeedNext(uint32_t& seedState) {
  seedState = seedState * 22695477u + 1u;  // wraps modulo 2^32
  return (seedState >> 16) & 0x7FFFu;
}

void R250Seed(R250State& st, uint32_t seed) {
  st.SeedState = seed;
  st.Index = 0;
  for (int j = 0; j < kR250Words; ++j) st.Words[j] = static_cast<uint16_t>(R250SeedNext(st.SeedState));
  for (int j = 0; j < kR250Words; ++j) {
    if (R250SeedNext(st.SeedState) > 16384u) st.Words[j] = static_cast<uint16_t>(st.Words[j] | 0x8000u);
  }
  // Set a diagonal of bits in 16 words spaced 11 apart, so that the register is never
  // confined to a subspace.
  unsigned int mask = 0xFFFFu;
  unsigned int bit = 0x8000u;
  for (int k = 0; k < 16; ++k) {
    const int j = 11 * k + 3;
    st.Words[j] = static_cast<uint16_t>((st.Words[j] & mask) | bit);
    mask >>= 1;
    bit >>= 1;
  }
}

unsigned int R250Next(R250State& st) {
  const int partner = st.Index < 147 ? st.Index + 103 : st.Index - 147;
  st.Words[st.Index] = static_cast<uint16_t>(st.Words[st.Index] ^ st.Words[partner]);
  const unsigned int result = st.Words[st.Index];
  st.Index = st.Index >= kR250Words - 1 ? 0 : st.Index + 1;
  return result;
}

void __srand(unsigned int seed) {
  MathState& s = State();
  R250Seed(s.Gen, seed);
  s.Seeded = true;
}

unsigned int __rand() { return R250Next(ProcessGenerator()); }

double __drand() { return __rand() / 65536.0; }

int __rand_inrange(int low, int high) {
  const unsigned int r = __rand();
  // Computed in 64 bits: high - low + 1 overflows int for wide ranges.
  const int64_t span = static_cast<int64_t>(high) - low + 1;
  if (span <= 0) return low;
  return static_cast<int>(low + static_cast<int64_t>(r % static_cast<uint64_t>(span)));
}

void ResetRandomState() { State() = MathState{}; }

}  // namespace tak
