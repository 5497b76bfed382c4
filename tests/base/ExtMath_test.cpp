// The R250 generator must reproduce one fixed sequence per seed: stored scrambled files depend
// on it. The expected values below were derived outside this code base by running the
// generator's definition step by step:
//   seeding:  s = s * 22695477 + 1 (mod 2^32), output (s >> 16) & 0x7FFF;
//             words 0..249 = the first 250 outputs; word j gets 0x8000 when output 251 + j
//             is above 16384; for k = 0..15: word[11k+3] = (word & (0xFFFF >> k)) | (0x8000 >> k);
//   drawing:  word[i] ^= word[i < 147 ? i + 103 : i - 147]; result word[i]; i = (i + 1) mod 250.
// Seed 0 starts the seeding generator at 0, so its first output is 0 (s = 1) and its second
// is 22695478 >> 16 = 346; seed 1 starts one step later, so seed 1's register is seed 0's
// register shifted by one word and its first numbers are seed 0's numbers from the second on.
#include "base/ExtMath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tak {
namespace {

struct SeedCase {
  uint32_t seed;
  unsigned int first[6];  // draws 1..6
  unsigned int d250;      // draw 250 (last of the first pass through the register)
  unsigned int d251;      // draw 251 (first after the index wrapped)
  unsigned int d520;      // draw 520
};

const SeedCase kSeedCases[] = {
    {0u, {53111, 25577, 41210, 12577, 6775, 34681}, 37837, 4974, 11092},
    {1u, {25577, 41210, 45345, 39543, 34681, 54199}, 33198, 20145, 45987},
    {12345u, {1173, 53403, 52352, 35341, 27497, 54011}, 3758, 11785, 35114},
    {4294967295u, {49817, 42716, 29495, 51411, 19334, 45611}, 56763, 10325, 35686},
};

TEST(R250, SeedingGeneratorFirstOutputs) {
  uint32_t s = 0;
  const unsigned int expected[] = {0, 346, 130, 10982};
  for (unsigned int e : expected) EXPECT_EQ(R250SeedNext(s), e);
}

TEST(R250, ProcessGeneratorMatchesDerivedSequences) {
  for (const SeedCase& c : kSeedCases) {
    __srand(c.seed);
    std::vector<unsigned int> got;
    for (int n = 0; n < 520; ++n) got.push_back(__rand());
    for (int n = 0; n < 6; ++n) EXPECT_EQ(got[n], c.first[n]) << "seed " << c.seed << " draw " << n + 1;
    EXPECT_EQ(got[249], c.d250) << "seed " << c.seed;
    EXPECT_EQ(got[250], c.d251) << "seed " << c.seed;
    EXPECT_EQ(got[519], c.d520) << "seed " << c.seed;
  }
}

TEST(R250, ExplicitStateGivesTheSameSequenceAndLeavesProcessStateAlone) {
  __srand(7);
  const unsigned int p1 = __rand();
  R250State st;
  R250Seed(st, 12345);
  EXPECT_EQ(R250Next(st), 1173u);
  EXPECT_EQ(R250Next(st), 53403u);
  __srand(7);
  EXPECT_EQ(__rand(), p1);
}

TEST(R250, SameSeedSameSequence) {
  __srand(99);
  std::vector<unsigned int> a;
  for (int n = 0; n < 1000; ++n) a.push_back(__rand());
  __srand(99);
  for (int n = 0; n < 1000; ++n) ASSERT_EQ(__rand(), a[n]) << "draw " << n;
}

TEST(R250, UnseededGeneratorBehavesAsSeedOne) {
  ResetRandomState();
  EXPECT_EQ(__rand(), 25577u);
  EXPECT_EQ(__rand(), 41210u);
}

TEST(R250, DrandAndRangeFollowTheDraw) {
  __srand(0);
  EXPECT_DOUBLE_EQ(__drand(), 53111 / 65536.0);
  // 25577 mod 6 = 5, 41210 mod 6 = 2, 12577 mod 100 = 77
  EXPECT_EQ(__rand_inrange(1, 6), 6);
  EXPECT_EQ(__rand_inrange(1, 6), 3);
  EXPECT_EQ(__rand_inrange(0, 99), 77);
}

TEST(R250, RangeStaysInside) {
  __srand(4711);
  for (int n = 0; n < 10000; ++n) {
    const int v = __rand_inrange(1, 6);
    ASSERT_GE(v, 1) << "draw " << n;
    ASSERT_LE(v, 6) << "draw " << n;
  }
}

TEST(R250, DegenerateRangesGiveLowAndStillDraw) {
  struct Case {
    int low, high;
  } cases[] = {{5, 5}, {6, 1}, {-3, -3}};
  for (const Case& c : cases) {
    __srand(0);
    EXPECT_EQ(__rand_inrange(c.low, c.high), c.low) << c.low << ".." << c.high;
    EXPECT_EQ(__rand(), 25577u) << "one number drawn for " << c.low << ".." << c.high;
  }
  __srand(0);  // the full int range does not overflow: 53111 mod 2^32 = 53111
  EXPECT_EQ(__rand_inrange(INT32_MIN, INT32_MAX), INT32_MIN + 53111);
}

}  // namespace
}  // namespace tak
