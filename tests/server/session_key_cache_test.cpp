#include "server/session_key_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "common/tasks.h"

namespace server {
namespace {

using std::chrono::seconds;

// Keys that name their index, so a mix-up between places shows.
core::SessionKeys KeysOf(int user_index) {
  core::SessionKeys k{common::SecretBytes(32), common::SecretBytes(32)};
  for (size_t i = 0; i < 32; ++i) {
    k.client_to_server.data()[i] = static_cast<uint8_t>(user_index + i);
    k.server_to_client.data()[i] = static_cast<uint8_t>(user_index * 3 + i);
  }
  return k;
}

bool Same(const core::SessionKeys& a, const core::SessionKeys& b) {
  return std::equal(a.client_to_server.data(), a.client_to_server.data() + 32,
                    b.client_to_server.data()) &&
         std::equal(a.server_to_client.data(), a.server_to_client.data() + 32,
                    b.server_to_client.data());
}

class SessionKeyCacheTest : public ::testing::Test {
 protected:
  common::FakeClock clock_;
  std::atomic<int> derived_{0};
  std::atomic<bool> fail_{false};
  SessionKeyCache cache_{clock_,
                         [this](int index) -> common::Result<core::SessionKeys> {
                           ++derived_;
                           // Long enough for the other callers to queue up.
                           std::this_thread::sleep_for(std::chrono::milliseconds(50));
                           if (fail_) return common::Fail("derivation failed");
                           return KeysOf(index);
                         },
                         seconds(300)};
};

TEST_F(SessionKeyCacheTest, EachIndexIsDerivedOnceAndKeptApart) {
  for (int index : {1, 7, 999, 7, 1, 999}) {
    auto keys = cache_.Get(index, {});
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_TRUE(Same(*keys, KeysOf(index))) << index;
  }
  EXPECT_EQ(derived_.load(), 3);
  EXPECT_EQ(cache_.KeptForTesting(), 3u);
  // Out of range: derived every time, never kept.
  ASSERT_TRUE(cache_.Get(1000, {}));
  ASSERT_TRUE(cache_.Get(1000, {}));
  EXPECT_EQ(derived_.load(), 5);
  EXPECT_EQ(cache_.KeptForTesting(), 3u);
}

TEST_F(SessionKeyCacheTest, ConcurrentConnectionsOfOneIndexShareOneDerivation) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto keys = cache_.Get(42, {});
        if (keys && Same(*keys, KeysOf(42))) ++right;
      });
    }
  }
  EXPECT_EQ(right.load(), kThreads);
  EXPECT_EQ(derived_.load(), 1);
}

TEST_F(SessionKeyCacheTest, KeysGoWhenNoAdmissionCanNeedThem) {
  ASSERT_TRUE(cache_.Get(5, {}));
  clock_.Advance(seconds(200));
  ASSERT_TRUE(cache_.Get(5, {}));  // used again: kept 300 s from now
  clock_.Advance(seconds(200));
  cache_.Prune();
  EXPECT_EQ(cache_.KeptForTesting(), 1u);
  clock_.Advance(seconds(100));
  cache_.Prune();
  EXPECT_EQ(cache_.KeptForTesting(), 0u);
  ASSERT_TRUE(cache_.Get(5, {}));
  EXPECT_EQ(derived_.load(), 2);
  // Clear wipes everything; later calls still work, deriving each time.
  cache_.Clear();
  EXPECT_EQ(cache_.KeptForTesting(), 0u);
  auto keys = cache_.Get(5, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(Same(*keys, KeysOf(5)));
  EXPECT_EQ(cache_.KeptForTesting(), 0u);
}

TEST_F(SessionKeyCacheTest, AFailedDerivationIsNotKept) {
  fail_ = true;
  EXPECT_FALSE(cache_.Get(9, {}));
  EXPECT_EQ(cache_.KeptForTesting(), 0u);
  fail_ = false;
  auto keys = cache_.Get(9, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(Same(*keys, KeysOf(9)));
  EXPECT_EQ(derived_.load(), 2);
}

TEST(SessionKeyCacheStop, AWaiterGivesUpWhenStopped) {
  common::FakeClock clock;
  std::atomic<bool> deriving{false};
  std::atomic<bool> release{false};
  SessionKeyCache cache(
      clock,
      [&](int index) -> common::Result<core::SessionKeys> {
        deriving = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return KeysOf(index);
      },
      seconds(300));
  std::jthread first([&] { EXPECT_TRUE(cache.Get(3, {})); });
  while (!deriving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A second caller waits for that derivation; stopping it ends the wait.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto waited = cache.Get(3, stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "server is shutting down");
  release = true;
}

}  // namespace
}  // namespace server
