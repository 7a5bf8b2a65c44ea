/*
 * Checks a cache that derives session keys per user index through a function handed to its
 * constructor and keeps the results. The fixture's derivation counts every call and every
 * background call, sleeps 50 ms so concurrent callers overlap it, and can be made to fail. The
 * tests cover: each kept index is derived once; out-of-range indices are not kept; concurrent
 * requests share one derivation; Prepare fills the cache in the background and Kept only reads it;
 * Clear empties it; a request does not wait on a background derivation; failures are not kept; and
 * a stop token ends a wait.
 */
#include "server/session_key_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace server {
namespace {

// Keys that name their index, so a mix-up between places shows.
core::SessionKeys KeysOf(int user_index) {
  // Byte i of client_to_server is user_index + i and byte i of server_to_client is user_index * 3
  // + i, cut to 8 bits. For index 999 the first bytes are 231 (999 mod 256) and 181 (2997 mod
  // 256), so every tested index gives distinct keys.
  core::SessionKeys k{common::SecretBytes(32), common::SecretBytes(32)};
  for (size_t i = 0; i < 32; ++i) {
    k.client_to_server.data()[i] = static_cast<uint8_t>(user_index + i);
    k.server_to_client.data()[i] = static_cast<uint8_t>(user_index * 3 + i);
  }
  return k;
}

// Compares all 32 bytes in both directions, so keys swapped between directions or between indices
// fail.
bool Same(const core::SessionKeys& a, const core::SessionKeys& b) {
  return std::equal(a.client_to_server.data(), a.client_to_server.data() + 32,
                    b.client_to_server.data()) &&
         std::equal(a.server_to_client.data(), a.server_to_client.data() + 32,
                    b.server_to_client.data());
}

class SessionKeyCacheTest : public ::testing::Test {
 protected:
  std::atomic<int> derived_{0};
  std::atomic<int> background_{0};
  std::atomic<bool> fail_{false};
  // The counters and the flag are declared before cache_, so they are constructed before the
  // derivation lambda that uses them through this can run.
  SessionKeyCache cache_{[this](int index, bool background) -> common::Result<core::SessionKeys> {
    ++derived_;
    if (background) ++background_;
    // Long enough for the other callers to queue up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The failure comes after the counters and the sleep, so a failed derivation still counts in
    // derived_.
    if (fail_) return common::Fail("derivation failed");
    return KeysOf(index);
  }};
};

TEST_F(SessionKeyCacheTest, EachIndexIsDerivedOnceAndKeptApart) {
  // Each index appears twice, and its second Get must be served from the cache.
  for (int index : {1, 7, 999, 7, 1, 999}) {
    auto keys = cache_.Get(index, {});
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_TRUE(Same(*keys, KeysOf(index))) << index;
  }
  // Three distinct indices give three derivations and three kept entries.
  EXPECT_EQ(derived_.load(), 3);
  EXPECT_EQ(cache_.KeptForTesting(), 3u);
  // Out of range: derived every time, never kept.
  ASSERT_TRUE(cache_.Get(1000, {}));
  ASSERT_TRUE(cache_.Get(1000, {}));
  // Two more derivations for index 1000 on top of the earlier three.
  EXPECT_EQ(derived_.load(), 5);
  EXPECT_EQ(cache_.KeptForTesting(), 3u);
}

TEST_F(SessionKeyCacheTest, ConcurrentConnectionsOfOneIndexShareOneDerivation) {
  constexpr int kThreads = 8;
  // The barrier releases all eight threads together, so they reach Get while the first derivation
  // is still in its 50 ms sleep.
  std::barrier start(kThreads);
  std::atomic<int> right{0};
  {
    // The jthreads join when this block ends, so the counters are read only after every thread has
    // finished.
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
  // Eight concurrent requests for index 42 lead to exactly one derivation.
  EXPECT_EQ(derived_.load(), 1);
}

// The background fills the cache; a request finds the keys kept, and
// Kept looks without deriving.
TEST_F(SessionKeyCacheTest, PreparedKeysAreKeptUntilCleared) {
  EXPECT_FALSE(cache_.Kept(5).has_value());
  ASSERT_TRUE(cache_.Prepare(5));
  ASSERT_TRUE(cache_.Prepare(5));  // kept already: nothing derived
  EXPECT_EQ(background_.load(), 1);
  auto kept = cache_.Kept(5);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(Same(*kept, KeysOf(5)));
  auto keys = cache_.Get(5, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(Same(*keys, KeysOf(5)));
  // Get is served from the keys Prepare kept, so the count stays at the single background
  // derivation.
  EXPECT_EQ(derived_.load(), 1);
  EXPECT_FALSE(cache_.Kept(6).has_value());
  EXPECT_FALSE(cache_.Kept(0).has_value());
  EXPECT_FALSE(cache_.Kept(1000).has_value());
  // Clear wipes everything; later calls still work, deriving each time.
  cache_.Clear();
  EXPECT_EQ(cache_.KeptForTesting(), 0u);
  EXPECT_FALSE(cache_.Kept(5).has_value());
  keys = cache_.Get(5, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(Same(*keys, KeysOf(5)));
  EXPECT_EQ(cache_.KeptForTesting(), 0u);
}

// A request does not wait for the background's derivation of its index
// (which runs at the lowest priority): it derives the keys itself.
TEST(SessionKeyCachePriority, ARequestDoesNotWaitForTheBackground) {
  std::atomic<bool> background_running{false};
  std::atomic<bool> release{false};
  // Only a background derivation blocks, and it stays blocked until release is set. Request-driven
  // derivations return at once.
  SessionKeyCache cache([&](int index, bool background) -> common::Result<core::SessionKeys> {
    if (background) {
      background_running = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return KeysOf(index);
  });
  std::jthread bg([&] { EXPECT_TRUE(cache.Prepare(4)); });
  while (!background_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto keys = cache.Get(4, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(Same(*keys, KeysOf(4)));
  release = true;
  bg.join();
  // After release the background result is still kept, and index 4 has been derived twice: once by
  // the request and once by the background.
  EXPECT_EQ(cache.KeptForTesting(), 1u);
  EXPECT_EQ(cache.DerivationsForTesting(), 2u);
}

TEST_F(SessionKeyCacheTest, AFailedDerivationIsNotKept) {
  fail_ = true;
  EXPECT_FALSE(cache_.Get(9, {}));
  EXPECT_EQ(cache_.KeptForTesting(), 0u);
  fail_ = false;
  auto keys = cache_.Get(9, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(Same(*keys, KeysOf(9)));
  // The failed call and the later successful one each count, which shows that the failure was not
  // cached.
  EXPECT_EQ(derived_.load(), 2);
}

TEST(SessionKeyCacheStop, AWaiterGivesUpWhenStopped) {
  std::atomic<bool> deriving{false};
  std::atomic<bool> release{false};
  // Every derivation blocks until release, so the first caller holds the derivation of index 3
  // open.
  SessionKeyCache cache([&](int index, bool) -> common::Result<core::SessionKeys> {
    deriving = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return KeysOf(index);
  });
  std::jthread first([&] { EXPECT_TRUE(cache.Get(3, {})); });
  while (!deriving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A second caller waits for that derivation; stopping it ends the wait.
  std::stop_source stop;
  // The stop is requested 20 ms later, while the second Get is waiting on the first caller's
  // derivation.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto waited = cache.Get(3, stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "server is shutting down");
  // Setting release lets the first caller's derivation return, so that jthread's join at scope
  // exit can finish.
  release = true;
}

}  // namespace
}  // namespace server
