#include "crypto/random/random_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <vector>

namespace ksrandom {
namespace {

// Hands out queued 64-bit words (8 bytes each, host order) and records every
// request, so the tests can see exactly what a function drew.
class ScriptedGenerator : public IRandomNumberGenerator {
 public:
  explicit ScriptedGenerator(std::deque<std::uint64_t> words = {}) : words_(std::move(words)) {}

  void GenerateBlock(unsigned char* output, std::uint64_t size) override {
    requests.push_back(size);
    for (std::uint64_t done = 0; done < size; done += 8) {
      std::uint64_t word = 0;
      if (!words_.empty()) {
        word = words_.front();
        words_.pop_front();
      }
      std::memcpy(output + done, &word, std::min<std::uint64_t>(8, size - done));
    }
  }

  std::uint64_t BytesDrawn() const {
    std::uint64_t total = 0;
    for (auto size : requests) total += size;
    return total;
  }

  std::vector<std::uint64_t> requests;

 private:
  std::deque<std::uint64_t> words_;
};

TEST(RandomIndexTest, MasksToBitWidthAndRejectsAboveMax) {
  struct Case {
    std::uint64_t max;
    std::deque<std::uint64_t> draws;
    std::uint64_t expected;
    std::uint64_t bytes;
  };
  const std::uint64_t ones = ~std::uint64_t{0};
  const Case cases[] = {
      {0, {ones}, 0, 8},                           // w = 0: every draw becomes 0, still 8 bytes
      {ones, {ones}, ones, 8},                     // w = 64: the raw draw
      {ones, {0x0123456789ABCDEFull}, 0x0123456789ABCDEFull, 8},
      {4, {ones, 0xFFFFFFFFFFFFFFF8ull | 4}, 4, 16},  // 3 bits: 7 rejected, then 4
      {4, {5, 6, 7, 3}, 3, 32},                    // every masked value above 4 rejected
      {61, {62, 63, 0xC0 | 61}, 61, 24},           // the alphanumeric case: 62 and 63 rejected
      {std::uint64_t{1} << 63, {ones, std::uint64_t{1} << 63}, std::uint64_t{1} << 63, 16},
  };
  for (const Case& c : cases) {
    ScriptedGenerator generator(c.draws);
    EXPECT_EQ(RandomIndex(generator, c.max), c.expected) << "max " << c.max;
    EXPECT_EQ(generator.BytesDrawn(), c.bytes) << "max " << c.max;
    for (auto size : generator.requests) EXPECT_EQ(size, 8u);
  }
}

TEST(RandomIndexTest, AllOnesMaxNeverRejects) {
  for (unsigned k = 1; k <= 64; ++k) {
    const std::uint64_t max = k == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
    ScriptedGenerator generator({~std::uint64_t{0}});
    EXPECT_EQ(RandomIndex(generator, max), max) << "k " << k;
    EXPECT_EQ(generator.BytesDrawn(), 8u) << "k " << k;
  }
}

// Feeding every value of the masked width once, with junk in the high bits,
// must yield every value of 0..max exactly once: no modulo folding, no bias.
TEST(RandomIndexTest, EachValueOfThePowerOfTwoRangeOnce) {
  for (unsigned k : {0u, 1u, 2u, 5u, 8u}) {
    const std::uint64_t max = std::uint64_t{1} << k;
    const std::uint64_t span = std::uint64_t{1} << (k + 1);
    std::deque<std::uint64_t> draws;
    // Descending, so the rejected values come first and the last draw ends a call.
    for (std::uint64_t raw = span; raw-- > 0;) draws.push_back(raw | (0xA5A5A5A5ull << 32));
    ScriptedGenerator generator(draws);
    std::multiset<std::uint64_t> seen;
    while (generator.BytesDrawn() < span * 8) seen.insert(RandomIndex(generator, max));
    ASSERT_EQ(seen.size(), max + 1) << "k " << k;
    for (std::uint64_t value = 0; value <= max; ++value) EXPECT_EQ(seen.count(value), 1u) << "k " << k;
  }
}

TEST(RandomStringTest, DrawsPositionsInOrderFromTheAlphabet) {
  ScriptedGenerator narrow({2, 0, 1, 3});
  EXPECT_EQ(RandomString(narrow, 4, std::string("abcd")), "cabd");
  EXPECT_EQ(narrow.BytesDrawn(), 32u);

  ScriptedGenerator wide({1, 62, 61, 10});  // 62 is rejected
  EXPECT_EQ(RandomString(wide, 3, AlphanumericAlphabet()), L"1zA");
  EXPECT_EQ(wide.BytesDrawn(), 32u);
}

TEST(RandomStringTest, EdgeLengthsAndAlphabets) {
  ScriptedGenerator generator;
  EXPECT_EQ(RandomString(generator, 0, std::string("xyz")), "");
  EXPECT_EQ(RandomString(generator, 0, std::wstring()), L"");
  EXPECT_TRUE(generator.requests.empty());

  EXPECT_EQ(RandomString(generator, 5, std::string("q")), "qqqqq");
  EXPECT_EQ(generator.BytesDrawn(), 40u);

  EXPECT_THROW(RandomString(generator, 1, std::string()), std::invalid_argument);
  EXPECT_THROW(RandomString(generator, 1, std::wstring()), std::invalid_argument);
}

TEST(RandomBytesTest, OneRequestOfTheWholeCount) {
  ScriptedGenerator generator({0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull});
  const TByteArrayPtrTuple bytes = RandomBytes(generator, 11);
  ASSERT_EQ(ksstd::ByteArrayTupleSize(bytes), 11u);
  EXPECT_EQ(generator.requests, std::vector<std::uint64_t>{11});
  for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(ksstd::ByteArrayTupleData(bytes)[i], i);

  const TByteArrayPtrTuple none = RandomBytes(generator, 0);
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(none));
  EXPECT_EQ(ksstd::ByteArrayTupleSize(none), 0u);
}

// Stands in for the library pool: records seeding and requests, writes nothing
// (so the tests can ask for 100 MiB without a buffer).
struct FakePool {
  FakePool(bool blocking, unsigned seedSize) : constructedBlocking(blocking), constructedSeedSize(seedSize) {}
  void Reseed(bool blocking, unsigned seedSize) {
    EXPECT_FALSE(blocking);
    EXPECT_EQ(seedSize, 32u);
    ++reseeds;
  }
  void GenerateBlock(unsigned char*, std::size_t size) { served.push_back(size); }

  bool constructedBlocking;
  unsigned constructedSeedSize;
  int reseeds = 0;
  std::vector<std::uint64_t> served;
};

TEST(ReseedingRandomNumberGeneratorTest, ReseedsBeforeTheRequestThatCrossesTheThreshold) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Step {
    std::uint64_t size;
    int reseedsAfter;
    std::uint64_t counterAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"exactly the threshold in pieces",
       {{60 * kMiB, 0, 60 * kMiB}, {40 * kMiB, 0, 100 * kMiB}, {1, 1, 1}, {0, 1, 1}}},
      {"one request above the threshold is served whole, the next reseeds again",
       {{200 * kMiB, 1, 200 * kMiB}, {1, 2, 1}}},
      {"zero-size requests never reseed", {{0, 0, 0}, {100 * kMiB, 0, 100 * kMiB}, {0, 0, 100 * kMiB}}},
  };
  for (const Case& c : cases) {
    ReseedingRandomNumberGenerator<FakePool> generator;
    EXPECT_FALSE(generator.Pool().constructedBlocking);
    EXPECT_EQ(generator.Pool().constructedSeedSize, 32u);
    std::vector<std::uint64_t> requested;
    for (const Step& step : c.steps) {
      generator.GenerateBlock(nullptr, step.size);
      requested.push_back(step.size);
      EXPECT_EQ(generator.Pool().reseeds, step.reseedsAfter) << c.name;
      EXPECT_EQ(generator.BytesSinceReseed(), step.counterAfter) << c.name;
    }
    EXPECT_EQ(generator.Pool().served, requested) << c.name;
  }
}

struct CountingGenerator {
  CountingGenerator() { ++constructed; }
  void GenerateBlock(unsigned char*, std::uint64_t size) { drawn += size; }
  std::uint64_t drawn = 0;
  static inline std::atomic<int> constructed{0};
};

TEST(ThreadLocalRandomNumberGeneratorTest, EachThreadHasItsOwnLazilyBuiltInstance) {
  using Generator = ThreadLocalRandomNumberGenerator<CountingGenerator>;
  const int before = CountingGenerator::constructed;
  Generator shared;  // one object used from both threads
  std::uint64_t firstDrawn = 0;
  std::uint64_t secondDrawn = 0;
  std::thread first([&] {
    shared.GenerateBlock(nullptr, 10);
    Generator().GenerateBlock(nullptr, 5);
    firstDrawn = Generator::ThreadInstance().drawn;
  });
  first.join();
  std::thread second([&] {
    shared.GenerateBlock(nullptr, 20);
    secondDrawn = Generator::ThreadInstance().drawn;
  });
  second.join();
  std::thread idle([] {});
  idle.join();
  EXPECT_EQ(firstDrawn, 15u);
  EXPECT_EQ(secondDrawn, 20u);
  EXPECT_EQ(CountingGenerator::constructed - before, 2);
}

TEST(RandomSourceTest, ThreadsDrawFromIndependentPools) {
  RandomSource source;
  const auto generator = CreateRandomNumberGenerator(source);
  const auto draw = [&] { return ksstd::ByteArrayTupleToVector(RandomBytes(generator, 32)); };
  std::vector<std::vector<unsigned char>> draws(4);
  std::vector<std::thread> threads;
  for (auto& out : draws) threads.emplace_back([&out, &draw] { out = draw(); });
  for (auto& thread : threads) thread.join();
  draws.push_back(draw());
  draws.push_back(draw());
  const std::set<std::vector<unsigned char>> distinct(draws.begin(), draws.end());
  EXPECT_EQ(distinct.size(), draws.size());
  for (const auto& bytes : draws) ASSERT_EQ(bytes.size(), 32u);

  // The free function forwards exactly the given region.
  unsigned char buffer[24] = {};
  GenerateBlock(generator, buffer + 8, 8);
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 8), std::vector<unsigned char>(8, 0));
  EXPECT_EQ(std::vector<unsigned char>(buffer + 16, buffer + 24), std::vector<unsigned char>(8, 0));
  EXPECT_NE(std::vector<unsigned char>(buffer + 8, buffer + 16), std::vector<unsigned char>(8, 0));
}

}  // namespace
}  // namespace ksrandom
