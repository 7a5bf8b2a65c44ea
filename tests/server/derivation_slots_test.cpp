#include "server/derivation_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace server {
namespace {

using std::chrono::milliseconds;

// Waits (generously) for a flag another thread sets.
bool Await(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag; ++i) std::this_thread::sleep_for(milliseconds(10));
  return flag;
}

// A slot that comes free goes to a waiting request, never to the
// background; the background gets one once no request waits.
TEST(DerivationSlots, RequestsFirst) {
  DerivationSlots slots(1);
  ASSERT_TRUE(slots.Acquire({}));
  std::atomic<bool> background_in{false}, request_in{false}, request_waiting{false};
  std::jthread background([&] {
    if (slots.AcquireBackground({})) background_in = true;
  });
  std::jthread request([&] {
    request_waiting = true;
    if (slots.Acquire({})) request_in = true;
  });
  ASSERT_TRUE(Await(request_waiting));
  // Both wait; the slot goes to the request.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(background_in);
  slots.Release();
  ASSERT_TRUE(Await(request_in));
  EXPECT_FALSE(background_in);
  // The request done, the background goes on.
  slots.Release();
  ASSERT_TRUE(Await(background_in));
  slots.Release();
}

// Every slot taken: a waiting request and the background both give up when
// asked to stop, and the slots given back serve either.
TEST(DerivationSlots, TheBackgroundTakesAFreeSlotAndWaitersGiveUpOnStop) {
  DerivationSlots slots(2);
  ASSERT_TRUE(slots.AcquireBackground({}));
  ASSERT_TRUE(slots.Acquire({}));
  std::stop_source stop;
  std::atomic<bool> request_gave_up{false}, background_gave_up{false};
  std::jthread waiter([&] { request_gave_up = !slots.Acquire(stop.get_token()); });
  std::jthread background([&] { background_gave_up = !slots.AcquireBackground(stop.get_token()); });
  std::this_thread::sleep_for(milliseconds(20));
  stop.request_stop();
  waiter.join();
  background.join();
  EXPECT_TRUE(request_gave_up);
  EXPECT_TRUE(background_gave_up);
  slots.Release();
  slots.Release();
  // Both slots are free again.
  EXPECT_TRUE(slots.Acquire({}));
  EXPECT_TRUE(slots.AcquireBackground({}));
}

}  // namespace
}  // namespace server
