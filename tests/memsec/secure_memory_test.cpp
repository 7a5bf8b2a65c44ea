/*
 * Exercises the locked secret buffers: the checks on input, the mapping's layout of an eight-byte
 * canary on each side of the data, canary checking, locking, and release on close, on failure and
 * on destruction. ScopedSystemCallsForTesting swaps in counting or failing lambdas for mlock,
 * munlock and munmap, so the tests can count calls and see the bytes at unmap time.
 * MappingForTesting exposes the whole mapping, canaries included, so tests can read the layout and
 * damage it in place.
 */
#include "memsec/secure_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace memsec {
namespace {

// Bytes expected at each end of the mapping, in mapping order; the tests compare them byte for
// byte against the first and last eight bytes.
const std::vector<uint8_t> kCanaryBytes = {0x0D, 0xF0, 0xAD, 0xBA, 0xEF, 0xBE, 0xAD, 0xDE};

// Filler whose bytes start at 1 and change from one index to the next, so a wipe, a copy or a
// shifted offset shows; the values wrap at 256.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// Zero and negative sizes are refused with the size in the text. A null source and an empty vector
// fail differently: the null one never reaches the size check.
TEST(SecureMemoryTest, SizeErrors) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {{0, "invalid size: 0"}, {-3, "invalid size: -3"}};
  for (const auto& c : cases) {
    auto buf = AllocateSecure(c.size);
    ASSERT_FALSE(buf);
    EXPECT_EQ(buf.error().Text(), c.want);
  }
  auto nil = CopyToSecure(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "cannot copy nil data");
  std::vector<uint8_t> empty;
  auto e = CopyToSecure(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "invalid size: 0");
}

// A 5-byte request maps 8 + 5 + 8 = 21 bytes. Data sits at offsets 8 to 12 and starts zeroed.
// Allocation alone does not lock.
TEST(SecureMemoryTest, AllocateGivesZeroedUnlockedBuffer) {
  auto buf = AllocateSecure(5);
  ASSERT_TRUE(buf);
  EXPECT_FALSE((*buf)->Locked());
  auto m = (*buf)->MappingForTesting();
  ASSERT_EQ(m.size(), 21u);
  EXPECT_TRUE(std::all_of(m.begin() + 8, m.begin() + 13, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE((*buf)->CheckCanaries());
}

// 4864 data bytes give a 4880-byte mapping. Copying locks the buffer and leaves the caller's
// vector as it was. Read hands the callback exactly the data bytes, without the canaries.
TEST(SecureMemoryTest, CopyLaysOutCanariesAroundTheKey) {
  auto key = Pattern(4864);
  const auto original = key;
  auto buf = CopyToSecure(key);
  ASSERT_TRUE(buf) << buf.error().Text();
  EXPECT_TRUE((*buf)->Locked());
  EXPECT_EQ((*buf)->Size(), 4864);
  EXPECT_EQ(key, original);  // the caller's bytes are left alone
  auto m = (*buf)->MappingForTesting();
  ASSERT_EQ(m.size(), 4880u);
  EXPECT_TRUE(std::equal(kCanaryBytes.begin(), kCanaryBytes.end(), m.begin()));
  EXPECT_TRUE(std::equal(kCanaryBytes.begin(), kCanaryBytes.end(), m.end() - 8));
  EXPECT_TRUE(std::equal(original.begin(), original.end(), m.begin() + 8));
  std::vector<uint8_t> read;
  ASSERT_TRUE((*buf)->Read([&](std::span<const uint8_t> d) { read.assign(d.begin(), d.end()); }));
  EXPECT_EQ(read, original);
}

// With n = 32, offsets 0 to 7 are the front canary, 8 to 39 the data and 40 to 47 the back canary.
// The reported value changes in its lowest hex digits when a canary's first byte is hit, and its
// leading zero is dropped when the last byte is zeroed.
TEST(SecureMemoryTest, CanaryDamageTable) {
  const size_t n = 32;
  struct Case {
    std::vector<std::pair<size_t, uint8_t>> writes;  // mapping offset, value
    std::string want;
  } cases[] = {
      {{{n + 8, 0x41}},
       "memory corruption detected: after-data canary mismatch (got deadbeefbaadf041, want "
       "deadbeefbaadf00d)"},
      {{{n + 15, 0x00}},
       "memory corruption detected: after-data canary mismatch (got adbeefbaadf00d, want "
       "deadbeefbaadf00d)"},
      {{{7, 0x00}},
       "memory corruption detected: before-data canary mismatch (got adbeefbaadf00d, want "
       "deadbeefbaadf00d)"},
      // The before-data canary is reported whatever the state of the other.
      {{{7, 0x00}, {n + 8, 0x41}},
       "memory corruption detected: before-data canary mismatch (got adbeefbaadf00d, want "
       "deadbeefbaadf00d)"},
      {{{0, 0x0E}},
       "memory corruption detected: before-data canary mismatch (got deadbeefbaadf00e, want "
       "deadbeefbaadf00d)"},
      // Damage to the data itself is not the canaries' business.
      {{{8, 0xFF}, {n + 7, 0xFF}}, ""},
  };
  for (const auto& c : cases) {
    auto buf = CopyToSecure(Pattern(n));
    ASSERT_TRUE(buf);
    auto m = (*buf)->MappingForTesting();
    // The view writes into the live mapping, so the check that follows sees the damage.
    for (auto [off, v] : c.writes) m[off] = v;
    auto st = (*buf)->CheckCanaries();
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

// A second Lock on a locked buffer succeeds without calling mlock again.
TEST(SecureMemoryTest, SecondLockLocksNothingAgain) {
  int locks = 0;
  ScopedSystemCallsForTesting calls({.mlock =
                                         [&](void* p, size_t len) {
                                           locks++;
                                           return ::mlock(p, len);
                                         },
                                     .munlock = nullptr,
                                     .munmap = nullptr});
  auto buf = AllocateSecure(16);
  ASSERT_TRUE(buf);
  ASSERT_TRUE((*buf)->Lock());
  ASSERT_TRUE((*buf)->Lock());
  EXPECT_EQ(locks, 1);
  EXPECT_TRUE((*buf)->Locked());
}

// mlock fails with ENOMEM. CopyToSecure then returns an error whose text comes from errno. The
// 56-byte mapping (40 + 16) is unmapped with every byte already zero, canaries included, so the
// copied key never outlives the failure.
TEST(SecureMemoryTest, FailedLockReleasesTheNewMapping) {
  std::vector<uint8_t> seen_at_unmap;
  size_t unmapped_len = 0;
  ScopedSystemCallsForTesting calls({.mlock =
                                         [](void*, size_t) {
                                           errno = ENOMEM;
                                           return -1;
                                         },
                                     .munlock = nullptr,
                                     .munmap =
                                         [&](void* p, size_t len) {
                                           auto* b = static_cast<uint8_t*>(p);
                                           seen_at_unmap.assign(b, b + len);
                                           unmapped_len = len;
                                           return ::munmap(p, len);
                                         }});
  auto buf = CopyToSecure(Pattern(40));
  ASSERT_FALSE(buf);
  EXPECT_EQ(buf.error().Text(), "mlock failed: cannot allocate memory");
  EXPECT_EQ(unmapped_len, 56u);
  EXPECT_EQ(seen_at_unmap, std::vector<uint8_t>(56, 0));
}

// Close zeroes all 80 bytes, canaries too, before munmap. It unlocks once because the copy was
// locked. After that, every call except Close reports the closed state, and the mapping view is
// empty.
TEST(SecureMemoryTest, CloseWipesUnlocksUnmapsOnce) {
  std::vector<uint8_t> seen_at_unmap;
  int unlocks = 0, unmaps = 0;
  ScopedSystemCallsForTesting calls({.mlock = nullptr,
                                     .munlock =
                                         [&](void* p, size_t len) {
                                           unlocks++;
                                           return ::munlock(p, len);
                                         },
                                     .munmap =
                                         [&](void* p, size_t len) {
                                           unmaps++;
                                           auto* b = static_cast<uint8_t*>(p);
                                           seen_at_unmap.assign(b, b + len);
                                           return ::munmap(p, len);
                                         }});
  auto buf = CopyToSecure(Pattern(64));
  ASSERT_TRUE(buf);
  ASSERT_TRUE((*buf)->Close());
  EXPECT_EQ(seen_at_unmap, std::vector<uint8_t>(80, 0));
  EXPECT_EQ(unlocks, 1);
  EXPECT_TRUE((*buf)->Closed());
  // Closed is final: a second close is a no-op, everything else refuses.
  EXPECT_TRUE((*buf)->Close());
  EXPECT_EQ(unmaps, 1);
  auto st = (*buf)->CheckCanaries();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(common::ErrorCode::kClosed));
  EXPECT_FALSE((*buf)->Lock());
  EXPECT_FALSE((*buf)->Read([](std::span<const uint8_t>) { FAIL(); }));
  EXPECT_TRUE((*buf)->MappingForTesting().empty());
}

// A buffer that was only allocated was never locked, so Close makes no munlock call.
TEST(SecureMemoryTest, UnlockedBufferIsNotUnlockedOnClose) {
  int unlocks = 0;
  ScopedSystemCallsForTesting calls({.mlock = nullptr,
                                     .munlock =
                                         [&](void* p, size_t len) {
                                           unlocks++;
                                           return ::munlock(p, len);
                                         },
                                     .munmap = nullptr});
  auto buf = AllocateSecure(8);
  ASSERT_TRUE(buf);
  ASSERT_TRUE((*buf)->Close());
  EXPECT_EQ(unlocks, 0);
}

// Letting an open buffer go out of scope unmaps it exactly once.
TEST(SecureMemoryTest, DestructorReleasesAnOpenBuffer) {
  int unmaps = 0;
  ScopedSystemCallsForTesting calls(
      {.mlock = nullptr, .munlock = nullptr, .munmap = [&](void* p, size_t len) {
         unmaps++;
         return ::munmap(p, len);
       }});
  { auto buf = CopyToSecure(Pattern(3)); }
  EXPECT_EQ(unmaps, 1);
}

// Four threads check canaries while the main thread closes. Each check either passes or reports
// kClosed, never reading the unmapped pages.
TEST(SecureMemoryTest, ChecksRacingCloseNeverTouchTheUnmappedBuffer) {
  auto buf = CopyToSecure(Pattern(4096));
  ASSERT_TRUE(buf);
  SecureMemory* mem = buf->get();
  std::vector<std::jthread> checkers;
  for (int t = 0; t < 4; t++) {
    checkers.emplace_back([mem] {
      for (int i = 0; i < 2000; i++) {
        auto st = mem->CheckCanaries();
        if (!st) {
          EXPECT_TRUE(st.error().Is(common::ErrorCode::kClosed));
          return;
        }
      }
    });
  }
  ASSERT_TRUE(mem->Close());
  // Destroying the jthreads joins them, so every checker has finished before Closed is asserted.
  checkers.clear();  // joins
  EXPECT_TRUE(mem->Closed());
}

// ZeroMemory clears every byte in place and accepts an empty span.
TEST(SecureMemoryTest, ZeroMemory) {
  auto b = Pattern(32);
  ZeroMemory(b);
  EXPECT_EQ(b, std::vector<uint8_t>(32, 0));
  std::vector<uint8_t> empty;
  ZeroMemory(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace memsec
