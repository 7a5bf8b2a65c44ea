// A first knock derives outside the verifier's lock: while one user's words
// are being derived, a cached user's knock is answered and another user's
// derivation runs too; every derivation passes through the gate.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "knock/knock_test_util.h"
#include "knock/port_knocker.h"

namespace knock {
namespace {

// A gate that holds every derivation until the test opens it, and counts.
class HeldGate {
 public:
  DerivationGate Gate() {
    return {[this] {
              std::unique_lock lk(mu_);
              ++entered_;
              cv_.notify_all();
              cv_.wait(lk, [&] { return open_; });
              ++inside_;
              return true;
            },
            [this] {
              std::lock_guard lk(mu_);
              --inside_;
              ++released_;
            }};
  }
  // Liveness bound only: a verifier that derived under its lock would never
  // let a second derivation in.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Released() {
    std::lock_guard lk(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int inside_ = 0;
  int released_ = 0;
};

TEST(DerivationGateTest, OtherUsersGoOnWhileOneDerives) {
  settings::Settings settings = settings::generateDefaults();
  common::FakeClock clock;
  auto knocker = knock_test::MakeKnocker(settings, clock);
  // Index 7 cached before the gate is installed.
  auto cached = knocker->GetUserKnockWords("alice.smith", 7, 12);
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  HeldGate gate;
  knocker->SetDerivationGate(gate.Gate());

  auto first = std::async(std::launch::async,
                          [&] { return knocker->GetUserKnockWords("bob.jones", 8, 12); });
  ASSERT_TRUE(gate.WaitEntered(1));
  // Index 8 is held inside the gate: a cached knock is answered meanwhile,
  // and another index's derivation reaches the gate as well.
  auto again = knocker->GetUserKnockWords("alice.smith", 7, 12);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, knock_test::GoldenWords());
  auto second = std::async(std::launch::async,
                           [&] { return knocker->GetUserKnockWords("carol.white", 9, 12); });
  EXPECT_TRUE(gate.WaitEntered(2));
  gate.Open();
  auto w8 = first.get();
  auto w9 = second.get();
  ASSERT_TRUE(w8.has_value()) << w8.error().Text();
  ASSERT_TRUE(w9.has_value()) << w9.error().Text();
  EXPECT_EQ(w8->size(), 12u);
  EXPECT_NE(*w8, *w9);
  EXPECT_EQ(gate.Released(), 2);
  EXPECT_EQ(knocker->DerivationCountForTesting(), 3u);
  // Now cached: no further derivation.
  ASSERT_TRUE(knocker->GetUserKnockWords("bob.jones", 8, 12).has_value());
  EXPECT_EQ(knocker->DerivationCountForTesting(), 3u);
}

TEST(DerivationGateTest, ClosedGateFailsTheKnockAndLetsTheNextTry) {
  settings::Settings settings = settings::generateDefaults();
  common::FakeClock clock;
  auto knocker = knock_test::MakeKnocker(settings, clock);
  bool stopping = true;
  knocker->SetDerivationGate({[&] { return !stopping; }, [] {}});
  EXPECT_FALSE(knocker->GetUserKnockWords("alice.smith", 7, 12).has_value());
  EXPECT_EQ(knocker->DerivationCountForTesting(), 0u);
  stopping = false;
  auto words = knocker->GetUserKnockWords("alice.smith", 7, 12);
  ASSERT_TRUE(words.has_value()) << words.error().Text();
  EXPECT_EQ(*words, knock_test::GoldenWords());
}

}  // namespace
}  // namespace knock
