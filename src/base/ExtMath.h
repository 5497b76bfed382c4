// Portable random numbers: the R250 shift-register generator seeded by a linear congruential
// generator. Its sequence for a given seed is fixed on every platform, so stored files whose
// scrambling depends on it stay readable everywhere; never change the algorithm.
//
// The process-wide generator (`__srand`, `__rand`, ...) is single-threaded and not locked. Code
// that needs a sequence of its own without disturbing the process-wide one keeps an R250State
// and uses the R250* operations on it; both forms give the same numbers for the same seed.
#pragma once

#include <cstdint>

namespace tak {

// ---- Generator state ----

inline constexpr int kR250Words = 250;

struct R250State {
  uint16_t Words[kR250Words] = {};  // the shift register
  int Index = 0;                    // next word to produce, 0..249
  uint32_t SeedState = 0;           // state of the seeding generator
};

// ---- Operations on an explicit state ----

// One output of the seeding generator: state = state * 22695477 + 1 (mod 2^32), result
// (state >> 16) & 0x7FFF.
unsigned int R250SeedNext(uint32_t& seedState);
// Seeds `st`: fills the 250 words from the seeding generator, sets the top bit of each word whose
// next seeding output is above 16384, then makes words 3, 14, ..., 168 linearly independent.
void R250Seed(R250State& st, uint32_t seed);
// Next 16-bit number (0..65535): word[i] ^= word[i + 103 (mod 250)], result the new word[i].
unsigned int R250Next(R250State& st);

// ---- The process-wide generator ----

// Seeds the process-wide generator. Before the first call the generator behaves as if seeded
// with 1.
void __srand(unsigned int seed);
// Next number, 0..65535.
unsigned int __rand();
// __rand() / 65536.0, in [0, 1).
double __drand();
// low + __rand() mod (high - low + 1). One number is always drawn; an empty range (high < low)
// gives low.
int __rand_inrange(int low, int high);
// Puts the process-wide generator back to its never-seeded state (for tests).
void ResetRandomState();

}  // namespace tak
