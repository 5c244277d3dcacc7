#include "settings/shared/name_cache.h"

#include "wire/bcommand.h"
#include "ipc/testing/fake_inter_process_base.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ksshared {
namespace {

using ksbcommand::BCommand;

BCommand Update(std::optional<int64_t> id, std::optional<std::wstring> primary, std::optional<std::wstring> secondary) {
  BCommand command(kControlNameCacheUpdate, 1);
  if (id) {
    command.SetParamCompactInteger(1, *id);
  }
  if (primary) {
    command.SetParamString(2, *primary);
  }
  if (secondary) {
    command.SetParamString(3, *secondary);
  }
  return command;
}

TEST(NameCacheNonGUITest, UpdatesAndLookups) {
  NameCacheNonGUI cache;
  const int64_t big = int64_t{1} << 40;

  cache.UpdateFromCommand(Update(7, L"Alice", L"alice@example"));
  cache.UpdateFromCommand(Update(big, L"Big", L""));
  EXPECT_EQ(cache.GetPrimaryName(7), L"Alice");
  EXPECT_EQ(cache.GetSecondaryName(7), L"alice@example");
  EXPECT_EQ(cache.GetPrimaryName(big), L"Big");
  EXPECT_EQ(cache.GetSecondaryName(big), L"");
  EXPECT_EQ(cache.GetPrimaryName(8), L"");
  EXPECT_EQ(cache.GetSecondaryName(8), L"");

  // A later update replaces both texts, an absent one by the empty text.
  cache.UpdateFromCommand(Update(7, L"Alice B.", std::nullopt));
  EXPECT_EQ(cache.GetPrimaryName(7), L"Alice B.");
  EXPECT_EQ(cache.GetSecondaryName(7), L"");

  // Without a readable identifier the texts land under 0.
  cache.UpdateFromCommand(Update(std::nullopt, L"Nobody", L"n"));
  EXPECT_EQ(cache.GetPrimaryName(0), L"Nobody");
  BCommand oddWidth = Update(std::nullopt, L"Odd", L"");
  oddWidth.SetParamInt16(1, 9);
  cache.UpdateFromCommand(oddWidth);
  EXPECT_EQ(cache.GetPrimaryName(0), L"Odd");
  EXPECT_EQ(cache.GetPrimaryName(9), L"");
  // The base's own lookup knows nothing.
  EXPECT_EQ(cache.GetLocalName(7, 0), L"");
}

TEST(NameCacheNonGUITest, ConcurrentUpdatesAndLookups) {
  NameCacheNonGUI cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        cache.UpdateFromCommand(Update(i, L"p" + std::to_wstring(t), L"s"));
        (void)cache.GetPrimaryName(i);
        (void)cache.GetSecondaryName(199 - i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(cache.GetSecondaryName(i), L"s");
    EXPECT_EQ(cache.GetPrimaryName(i).size(), 2u);
  }
}

class NameCacheRequestTest : public ::testing::Test {
 protected:
  void TearDown() override { ksinterprocessbase::SetCurrentIpc(nullptr); }
};

TEST_F(NameCacheRequestTest, SendsPullRequestWithCompactIdentifier) {
  auto ipc = std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>();
  ksinterprocessbase::SetCurrentIpc(ipc);
  NameCacheNonGUI cache;

  struct Case {
    uint64_t id;
    std::size_t width;
  };
  // Identifiers of 2^63 and above must not pass through a signed value on
  // the way: they would come out negative and be cut to 4 bytes.
  const Case cases[] = {
      {0, 4},
      {(uint64_t{1} << 32) - 1, 4},
      {uint64_t{1} << 32, 8},
      {(uint64_t{1} << 63) - 1, 8},
      {uint64_t{1} << 63, 8},
      {UINT64_MAX, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ipc->ClearSent();
    cache.RequestNames(c.id);
    const auto sent = ipc->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    const BCommand& command = sent[0].command;
    EXPECT_EQ(command.GetCommandType(), kControlNameCachePull);
    EXPECT_EQ(command.GetCommandClass(), 1);
    EXPECT_EQ(sent[0].destination, 2u);
    EXPECT_FALSE(sent[0].callback);
    ASSERT_EQ(command.GetParam(1).get<0>(), c.width);
    const uint64_t sentId =
        c.width == 4 ? std::get<1>(command.GetParamUInt(1)) : std::get<1>(command.GetParamUInt64(1));
    EXPECT_EQ(sentId, c.id);
  }
  // Asking does not make up names.
  EXPECT_EQ(cache.GetPrimaryName(0), L"");
}

TEST_F(NameCacheRequestTest, NoEndpointNoSend) {
  ksinterprocessbase::SetCurrentIpc(nullptr);
  NameCacheNonGUI cache;
  EXPECT_NO_THROW(cache.RequestNames(5));
}

TEST(NameCacheInstanceTest, CreatedOnce) {
  using ksbasesessioncomponents::NameCache;
  NameCache::ResetInstanceForTesting();
  ASSERT_EQ(NameCache::GetInstance(), nullptr);

  ASSERT_TRUE(CreateNameCacheNonGUI());
  const std::shared_ptr<NameCache> first = NameCache::GetInstance();
  ASSERT_NE(std::dynamic_pointer_cast<NameCacheNonGUI>(first), nullptr);
  // A peer's pull request is not answered by this cache.
  EXPECT_NO_THROW(first->HandleNamesRequest(BCommand(kControlNameCachePull, 1)));

  EXPECT_FALSE(CreateNameCacheNonGUI());
  EXPECT_EQ(NameCache::GetInstance(), first);
  NameCache::ResetInstanceForTesting();
}

TEST(LocalNamesTest, HostNameAndLevel) {
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  const std::wstring wide(expected, expected + std::char_traits<char>::length(expected));
  EXPECT_EQ(GetLocalComputerName(), wide);
  EXPECT_EQ(GetLocalHostName(), wide);
  EXPECT_EQ(GetSharedLevel(), 5);
}

}  // namespace
}  // namespace ksshared
