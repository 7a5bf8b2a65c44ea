/*
 * Tests KnockPepper, the 32-byte HMAC-SHA256 key behind knock values. MACs are checked against
 * stored vectors, and keys of any other length are refused. The pepper keeps its own locked copy
 * and wipes a replaced one before release. A failed mlock leaves no pepper at all, and Close makes
 * every later HMAC fail, even while other threads are computing.
 */
#include "knock/knock_pepper.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "knock/knock_test_util.h"
#include "memsec/secure_memory.h"

namespace knock {
namespace {

using knock_test::Hex;
using knock_test::Vectors;

// Returns an empty string when HMAC fails, which never equals a vector's hex.
std::string MacHex(const KnockPepper& p, std::string_view data) {
  auto mac = p.HMAC(crypto::AsBytes(data));
  return mac ? crypto::HexEncode(*mac) : "";
}

TEST(KnockPepper, HmacMatchesIndependentValues) {
  KnockPepper p;
  ASSERT_TRUE(p.SetSecret(Hex(Vectors()["pepper"])).has_value());
  EXPECT_EQ(p.Size(), 32u);
  EXPECT_EQ(MacHex(p, ""), Vectors()["hmac_empty"].get<std::string>());
  auto words = knock_test::GoldenWords();
  auto values = knock_test::GoldenValues();
  // Each golden knock word's MAC must equal the matching golden knock value, the same values the
  // knock port tests send.
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(MacHex(p, words[i]), values[i]) << i;
}

TEST(KnockPepper, WrongLengthIsRefusedAndKeepsThePepper) {
  KnockPepper p;
  ASSERT_TRUE(p.SetSecret(Hex(Vectors()["pepper"])).has_value());
  // 31 and 33 bracket the only accepted length; 0 is the empty key.
  for (size_t n : {0u, 31u, 33u}) {
    std::vector<uint8_t> bad(n, 0x41);
    auto st = p.SetSecret(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "pepper must be 32 bytes for HMAC-SHA256, got " + std::to_string(n));
  }
  // The refused sets left the first pepper in place.
  EXPECT_EQ(MacHex(p, ""), Vectors()["hmac_empty"].get<std::string>());
}

TEST(KnockPepper, KeepsItsOwnCopyAndReplaces) {
  KnockPepper p;
  auto bytes = Hex(Vectors()["pepper"]);
  ASSERT_TRUE(p.SetSecret(bytes).has_value());
  // Zeroing the caller's bytes after the set does not change the MAC, so the pepper holds its own
  // copy.
  std::memset(bytes.data(), 0, bytes.size());
  EXPECT_EQ(MacHex(p, ""), Vectors()["hmac_empty"].get<std::string>());

  // The replaced buffer is wiped before it goes back to the system.
  std::vector<uint8_t> released;
  // munmap is hooked to copy out each mapping's bytes just before it is released.
  memsec::ScopedSystemCallsForTesting calls(
      {.mlock = nullptr, .munlock = nullptr, .munmap = [&](void* addr, size_t len) {
         auto* b = static_cast<uint8_t*>(addr);
         released.assign(b, b + len);
         return ::munmap(addr, len);
       }});
  ASSERT_TRUE(p.SetSecret(Hex(Vectors()["other_pepper"])).has_value());
  EXPECT_EQ(MacHex(p, ""), Vectors()["other_hmac_empty"].get<std::string>());
  ASSERT_GE(released.size(), 32u);
  // The old pepper's mapping was all zero when it went back.
  EXPECT_EQ(std::count(released.begin(), released.end(), 0), static_cast<long>(released.size()));
}

TEST(KnockPepper, FailedLockLeavesNothing) {
  KnockPepper p;
  ASSERT_TRUE(p.SetSecret(Hex(Vectors()["pepper"])).has_value());
  memsec::ScopedSystemCallsForTesting calls({.mlock =
                                                 [](void*, size_t) {
                                                   errno = ENOMEM;
                                                   return -1;
                                                 },
                                             .munlock = nullptr,
                                             .munmap = nullptr});
  // mlock for the new pepper fails with ENOMEM.
  auto st = p.SetSecret(Hex(Vectors()["other_pepper"]));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "failed to mlock pepper: cannot allocate memory");
  // The old pepper is gone too: size 0 and HMAC refused.
  EXPECT_EQ(p.Size(), 0u);
  EXPECT_FALSE(p.HMAC({}).has_value());
}

TEST(KnockPepper, CloseReleasesAndHmacFailsClosed) {
  knock_test::LogRecorder log;
  KnockPepper empty;
  // Closing a pepper that was never set succeeds; HMAC on it then fails and logs a critical line.
  EXPECT_TRUE(empty.Close().has_value());
  EXPECT_FALSE(empty.HMAC({}).has_value());
  EXPECT_TRUE(log.Contains("❌ CRITICAL: Pepper not available for HMAC"));

  KnockPepper p;
  ASSERT_TRUE(p.SetSecret(Hex(Vectors()["pepper"])).has_value());
  EXPECT_TRUE(p.Close().has_value());
  // A second Close is accepted.
  EXPECT_TRUE(p.Close().has_value());
  EXPECT_EQ(p.Size(), 0u);
  EXPECT_FALSE(p.HMAC({}).has_value());
}

TEST(KnockPepper, CloseDuringHmacsIsSafe) {
  KnockPepper p;
  ASSERT_TRUE(p.SetSecret(Hex(Vectors()["pepper"])).has_value());
  const std::string want = Vectors()["hmac_empty"].get<std::string>();
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> readers;
    // Four threads each run 2000 HMACs of the empty input while Close runs; the jthreads join at
    // the end of this block, before the count is read.
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto mac = p.HMAC({});
          // Either the pepper's HMAC or a refusal, never anything else.
          if (mac && crypto::HexEncode(*mac) != want) ++wrong;
        }
      });
    }
    std::this_thread::yield();
    EXPECT_TRUE(p.Close().has_value());
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace knock
