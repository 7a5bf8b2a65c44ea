/*
 * Tests how ServerIdentity holds the Dilithium and Ed25519 private keys. Each set copies the
 * caller's bytes into a locked secure buffer and then zeroes the caller's copy, and each buffer
 * carries canaries before and after the data, which VerifyCanaries and ZeroPrivateKeys check.
 * Hooks installed with ScopedSystemCallsForTesting replace mlock, munlock or munmap, either to
 * force a failure or to inspect memory as it is released. ZeroPrivateKeys wipes, unlocks and
 * unmaps both buffers and logs only when a canary was damaged.
 */
#include "identity/server_identity.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/log.h"

namespace identity {
namespace {

// Fills n bytes with seed + 13·i truncated to a byte, e.g. seed 1 gives 1, 14, 27, so a wiped or
// copied key is easy to tell apart, and keys built from different seeds differ.
common::SecretBytes Key(size_t n, uint8_t seed) {
  common::SecretBytes k(n);
  for (size_t i = 0; i < n; i++) k[i] = static_cast<uint8_t>(seed + i * 13);
  return k;
}

// Copies a buffer's contents out through its Read callback; a failed Read fails the calling test
// and leaves the result empty.
std::vector<uint8_t> Contents(const memsec::SecureMemory* buf) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(buf->Read([&](std::span<const uint8_t> d) { out.assign(d.begin(), d.end()); }));
  return out;
}

TEST(ServerIdentityTest, SetCopiesIntoLockedBufferAndWipesCaller) {
  ServerIdentity id;
  auto dil = Key(4864, 1);
  auto ed = Key(64, 2);
  const std::vector<uint8_t> dil_orig(dil.span().begin(), dil.span().end());
  const std::vector<uint8_t> ed_orig(ed.span().begin(), ed.span().end());
  ASSERT_TRUE(id.SetDilithiumPrivateKey(&dil));
  ASSERT_TRUE(id.SetEd25519PrivateKey(&ed));
  // After a successful set the caller's bytes are all zero.
  EXPECT_EQ(std::vector<uint8_t>(dil.span().begin(), dil.span().end()),
            std::vector<uint8_t>(4864, 0));
  EXPECT_EQ(std::vector<uint8_t>(ed.span().begin(), ed.span().end()), std::vector<uint8_t>(64, 0));
  ASSERT_NE(id.DilithiumPrivateKeyBuffer(), nullptr);
  ASSERT_NE(id.Ed25519PrivateKeyBuffer(), nullptr);
  EXPECT_TRUE(id.DilithiumPrivateKeyBuffer()->Locked());
  EXPECT_TRUE(id.Ed25519PrivateKeyBuffer()->Locked());
  // The locked copies still hold the original bytes.
  EXPECT_EQ(Contents(id.DilithiumPrivateKeyBuffer()), dil_orig);
  EXPECT_EQ(Contents(id.Ed25519PrivateKeyBuffer()), ed_orig);
  EXPECT_TRUE(id.VerifyCanaries());
}

TEST(ServerIdentityTest, AbsentAndEmptyKeys) {
  ServerIdentity id;
  // A null key is accepted and leaves the slot empty.
  EXPECT_TRUE(id.SetDilithiumPrivateKey(nullptr));
  EXPECT_TRUE(id.SetEd25519PrivateKey(nullptr));
  EXPECT_EQ(id.DilithiumPrivateKeyBuffer(), nullptr);
  common::SecretBytes empty;
  // An empty key is refused with the allocator's size error, prefixed with which key failed.
  auto st = id.SetDilithiumPrivateKey(&empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to allocate secure memory for Dilithium key: invalid size: 0");
  st = id.SetEd25519PrivateKey(&empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to allocate secure memory for Ed25519 key: invalid size: 0");
}

TEST(ServerIdentityTest, LockFailureLeavesSlotAndCallerBytes) {
  ServerIdentity id;
  auto ed = Key(64, 9);
  const std::vector<uint8_t> ed_orig(ed.span().begin(), ed.span().end());
  // Only mlock is replaced here, and it fails with EAGAIN.
  memsec::ScopedSystemCallsForTesting calls({.mlock =
                                                 [](void*, size_t) {
                                                   errno = EAGAIN;
                                                   return -1;
                                                 },
                                             .munlock = nullptr,
                                             .munmap = nullptr});
  auto st = id.SetEd25519PrivateKey(&ed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to allocate secure memory for Ed25519 key: mlock failed: resource temporarily "
            "unavailable");
  // The failed set stores nothing and leaves the caller's key unwiped, since no locked copy was
  // kept.
  EXPECT_EQ(id.Ed25519PrivateKeyBuffer(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(ed.span().begin(), ed.span().end()), ed_orig);
}

TEST(ServerIdentityTest, VerifyCanariesTable) {
  // Each case damages the after-data canary of none, one or both buffers and gives the expected
  // error.
  struct Case {
    bool damage_dil, damage_ed;
    std::string want;
  } cases[] = {
      {false, false, ""},
      {false, true,
       "Ed25519 key: memory corruption detected: after-data canary mismatch (got "
       "deadbeefbaadf041, want deadbeefbaadf00d)"},
      {true, false,
       "Dilithium key: memory corruption detected: after-data canary mismatch (got "
       "deadbeefbaadf041, want deadbeefbaadf00d)"},
      {true, true,
       "Dilithium key: memory corruption detected: after-data canary mismatch (got "
       "deadbeefbaadf041, want deadbeefbaadf00d)"},
  };
  for (const auto& c : cases) {
    ServerIdentity id;
    auto dil = Key(4864, 3);
    auto ed = Key(64, 4);
    ASSERT_TRUE(id.SetDilithiumPrivateKey(&dil));
    ASSERT_TRUE(id.SetEd25519PrivateKey(&ed));
    if (c.damage_dil)
      id.MutableDilithiumPrivateKeyBufferForTesting()->MappingForTesting()[4872] = 0x41;
    // Likewise 64 + 8 is the first after-data byte of the Ed25519 buffer.
    if (c.damage_ed) id.MutableEd25519PrivateKeyBufferForTesting()->MappingForTesting()[72] = 0x41;
    // With both buffers damaged only the Dilithium error comes back, so the Dilithium buffer is
    // checked first and the first failure ends the check.
    auto st = id.VerifyCanaries();
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(ServerIdentityTest, EmptyHolderVerifiesAndReleasesQuietly) {
  ServerIdentity id;
  std::vector<std::string> lines;
  common::ScopedLogCapture cap([&](std::string_view l) { lines.emplace_back(l); });
  // With no keys set, the check passes and the release logs nothing.
  EXPECT_TRUE(id.VerifyCanaries());
  id.ZeroPrivateKeys();
  EXPECT_TRUE(lines.empty());
}

TEST(ServerIdentityTest, ReleaseWipesUnlocksAndReportsDamage) {
  struct Unmapped {
    size_t len;
    bool all_zero;
  };
  std::vector<Unmapped> unmapped;
  std::vector<size_t> unlocked;
  // The hooks record each unlock length and whether the mapping was all zero at unmap time, then
  // call the real functions.
  memsec::ScopedSystemCallsForTesting calls({.mlock = nullptr,
                                             .munlock =
                                                 [&](void* p, size_t len) {
                                                   unlocked.push_back(len);
                                                   return ::munlock(p, len);
                                                 },
                                             .munmap =
                                                 [&](void* p, size_t len) {
                                                   auto* b = static_cast<uint8_t*>(p);
                                                   bool zero = true;
                                                   for (size_t i = 0; i < len; i++)
                                                     zero &= b[i] == 0;
                                                   unmapped.push_back({len, zero});
                                                   return ::munmap(p, len);
                                                 }});
  ServerIdentity id;
  auto dil = Key(4864, 5);
  auto ed = Key(64, 6);
  ASSERT_TRUE(id.SetDilithiumPrivateKey(&dil));
  ASSERT_TRUE(id.SetEd25519PrivateKey(&ed));
  // Offset 7 lies in the before-data canary; zeroing it drops the leading digits of the printed
  // value.
  id.MutableDilithiumPrivateKeyBufferForTesting()->MappingForTesting()[7] = 0x00;

  std::vector<std::string> lines;
  {
    common::ScopedLogCapture cap([&](std::string_view l) { lines.emplace_back(l); });
    // Release does not stop at the damaged canary: it warns once and still releases both buffers.
    id.ZeroPrivateKeys();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "⚠️  Dilithium key may have been corrupted before zeroing: memory corruption detected: "
      "before-data canary mismatch (got adbeefbaadf00d, want deadbeefbaadf00d)");
  EXPECT_EQ(id.DilithiumPrivateKeyBuffer(), nullptr);
  EXPECT_EQ(id.Ed25519PrivateKeyBuffer(), nullptr);
  ASSERT_EQ(unmapped.size(), 2u);
  // Dilithium is released first; each mapping is its key plus 16 bytes (4864 + 16, 64 + 16) and is
  // all zero before it is unmapped.
  EXPECT_EQ(unmapped[0].len, 4880u);
  EXPECT_TRUE(unmapped[0].all_zero);
  EXPECT_EQ(unmapped[1].len, 80u);
  EXPECT_TRUE(unmapped[1].all_zero);
  // Both buffers are unlocked at their full mapping length, in the same order.
  EXPECT_EQ(unlocked, (std::vector<size_t>{4880, 80}));
  // Released is final: checks pass and a second release does nothing.
  EXPECT_TRUE(id.VerifyCanaries());
  id.ZeroPrivateKeys();
  EXPECT_EQ(unmapped.size(), 2u);
}

}  // namespace
}  // namespace identity
