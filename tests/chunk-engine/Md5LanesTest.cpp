// The eight-lane MD5 of a check against OpenSSL's on each road NR_MD5_LANES
// picks (AVX2, SSE2 as without AVX2, no vectors): messages of every length
// around the block edges, lanes that start, end and stand idle at different
// blocks.
#include "Md5Lanes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using lattix::detail::LattixId;
using lattix::detail::Md5Lanes;
using lattix::detail::md5Of;

// A fixed seed gives the same bytes on each run, so a failing lane can be reproduced from the
// round and lane in its trace.
std::vector<unsigned char> bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

using Road = Md5Lanes::Road;

bool hasAvx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

class Md5LanesTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the switch is set; without it the road check below would
    // fail on a processor that lacks AVX2.
    if (GetParam() == Road::Avx2 && !hasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
    ::setenv("NR_MD5_LANES", Md5Lanes::nameOf(GetParam()), 1);
    // Guards against a silent fallback: the tests would otherwise pass while hashing on another
    // road than the one they are named for.
    ASSERT_EQ(Md5Lanes().road(), GetParam());
  }
  void TearDown() override { ::unsetenv("NR_MD5_LANES"); }
};

TEST_P(Md5LanesTest, EveryLaneHashesItsOwnMessage) {
  // Lane l's message is sizes[l] long; the lanes go on block by block as
  // long as each has a whole block, some idle while others still hash.
  const std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 70000, 131072};
  for (size_t round = 0; round < lengths.size(); ++round) {
    Md5Lanes lanes;
    std::vector<std::vector<unsigned char>> msg(Md5Lanes::kLanes);
    std::vector<size_t> at(Md5Lanes::kLanes, 0);
    // Over the 16 rounds each lane meets every base length once, and adding l shifts it off the
    // block edge: in round 0, lane 1 takes lengths[3] + 1 = 57 bytes.
    for (int l = 0; l < Md5Lanes::kLanes; ++l)
      msg[l] = bytes(lengths[(round + size_t(l) * 3) % lengths.size()] + size_t(l), unsigned(round * 8 + l));
    for (bool more = true; more;) {
      more = false;
      const unsigned char* data[Md5Lanes::kLanes] = {};
      // Stays SIZE_MAX when no lane could be fed, which ends the loop below.
      size_t blocks = SIZE_MAX;
      for (int l = 0; l < Md5Lanes::kLanes; ++l) {
        const size_t whole = (msg[l].size() - at[l]) / Md5Lanes::kBlock;
        // Every third lane waits a turn now and then.
        if (whole == 0 || (l % 3 == 0 && at[l] % (3 * Md5Lanes::kBlock) == Md5Lanes::kBlock)) continue;
        data[l] = msg[l].data() + at[l];
        blocks = std::min(blocks, whole);
      }
      if (blocks == SIZE_MAX) break;
      // All fed lanes advance by the same count, so the shortest one sets the limit; the cap
      // varies it from 1 to 5. In round 3, lanes with 2 and 64 whole blocks left both advance by
      // 2.
      blocks = std::min<size_t>(blocks, 1 + round % 5);
      lanes.addBlocks(data, blocks);
      for (int l = 0; l < Md5Lanes::kLanes; ++l)
        if (data[l]) at[l] += blocks * Md5Lanes::kBlock;
      more = true;
    }
    for (int l = 0; l < Md5Lanes::kLanes; ++l) {
      SCOPED_TRACE("round " + std::to_string(round) + ", lane " + std::to_string(l) + ": " +
                   std::to_string(msg[l].size()) + " bytes");
      // The tail is everything from at[l] on, so it may be empty, a partial block or several whole
      // blocks; the digest must cover the full message in each case.
      EXPECT_EQ(lanes.finish(l, msg[l].data() + at[l], msg[l].size() - at[l]), md5Of(msg[l].data(), msg[l].size()));
    }
    // A finished lane starts anew.
    EXPECT_EQ(lanes.finish(0, nullptr, 0), md5Of("", 0));
  }
}

TEST_P(Md5LanesTest, ALongMessageHashedWholeInOneCall) {
  Md5Lanes lanes;
  std::vector<std::vector<unsigned char>> msg;
  const unsigned char* data[Md5Lanes::kLanes] = {};
  for (int l = 0; l < Md5Lanes::kLanes; ++l) msg.push_back(bytes(3 << 20, unsigned(100 + l)));
  // Lane 5 is null for the whole call, so finish must later hash its 3 MiB alone, while the others
  // have no tail left.
  for (int l = 0; l < Md5Lanes::kLanes; ++l) data[l] = l == 5 ? nullptr : msg[l].data();
  lanes.addBlocks(data, (3 << 20) / Md5Lanes::kBlock);
  for (int l = 0; l < Md5Lanes::kLanes; ++l) {
    if (l == 5) EXPECT_EQ(lanes.finish(l, msg[l].data(), msg[l].size()), md5Of(msg[l].data(), msg[l].size()));
    else EXPECT_EQ(lanes.finish(l, nullptr, 0), md5Of(msg[l].data(), msg[l].size()));
  }
}

// nameOf serves both as the switch's word and as the test's suffix, so its names must stay within
// what gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Roads, Md5LanesTest, ::testing::Values(Road::Avx2, Road::Sse2, Road::Scalar),
                         [](const auto& info) { return std::string(Md5Lanes::nameOf(info.param)); });

TEST(Md5LanesRoad, TheSwitchPicksARoadTheProcessorCanTake) {
  struct Case {
    const char* word;
    // The road expected where AVX2 is present; an empty or unknown word expects the widest.
    Road asked;
  };
  for (const Case& c : {Case{"", Road::Avx2}, Case{"avx2", Road::Avx2}, Case{"sse2", Road::Sse2},
                        Case{"scalar", Road::Scalar}, Case{"off", Road::Scalar}, Case{"AVX-512", Road::Avx2}}) {
    SCOPED_TRACE(c.word);
    ::setenv("NR_MD5_LANES", c.word, 1);
    const Road got = Md5Lanes().road();
    ::unsetenv("NR_MD5_LANES");
    // Without AVX2, the three cases that ask for it expect SSE2, not scalar.
    EXPECT_EQ(got, c.asked == Road::Avx2 && !hasAvx2() ? Road::Sse2 : c.asked);
  }
  // An unknown word yields no road here, so the fallback seen above is not roadOf's.
  EXPECT_FALSE(Md5Lanes::roadOf("AVX-512").has_value());
}

}  // namespace
