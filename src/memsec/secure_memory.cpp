/*
 * Implements the canary-guarded buffers: AllocateSecure maps n + 2 * kCanarySize anonymous bytes,
 * writes a canary at each end and wraps the mapping in a SecureMemory, and CopyToSecure locks that
 * buffer before copying the secret in. Lock, CheckCanaries, Read and Write each take the buffer's
 * reader-writer lock and fail with kClosed once Close has wiped, unlocked, unmapped and nulled
 * orig_. The mlock, munlock and munmap calls go through wrappers that first consult a process-wide
 * override installed by ScopedSystemCallsForTesting, guarded by its own mutex.
 */
#include "memsec/secure_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/gofmt.h"
#include "common/secret.h"
#include "common/syserror.h"

namespace memsec {
namespace {

std::mutex g_calls_mu;
// Owned here: set to a heap copy by the scope's constructor and deleted by its destructor, both
// under g_calls_mu.
const SystemCalls* g_calls = nullptr;  // active test override, or null

// The system's error text in the lower-case style of the daemon's messages.
common::Error SystemError(int err) {
  return common::Error(common::SysErrorText(err));
}

// An override runs while g_calls_mu is held, so it must not create or destroy a
// ScopedSystemCallsForTesting; the real call runs after the mutex is released.
int CallLock(void* p, size_t n) {
  {
    std::lock_guard<std::mutex> g(g_calls_mu);
    if (g_calls != nullptr && g_calls->mlock) return g_calls->mlock(p, n);
  }
  return ::mlock(p, n);
}

int CallUnlock(void* p, size_t n) {
  {
    std::lock_guard<std::mutex> g(g_calls_mu);
    if (g_calls != nullptr && g_calls->munlock) return g_calls->munlock(p, n);
  }
  return ::munlock(p, n);
}

int CallUnmap(void* p, size_t n) {
  {
    std::lock_guard<std::mutex> g(g_calls_mu);
    if (g_calls != nullptr && g_calls->munmap) return g_calls->munmap(p, n);
  }
  return ::munmap(p, n);
}

void StoreCanary(uint8_t* at) {
  // Little-endian: byte i takes bits 8i to 8i+7, so at[0] gets 0x0D and at[7] gets 0xDE.
  for (size_t i = 0; i < kCanarySize; i++) at[i] = static_cast<uint8_t>(kCanary >> (8 * i));
}

}  // namespace

// For n = 32 the before-canary is bytes 0..7, data 8..39 and the after-canary 40..47, so
// after_offset_ is 40.
SecureMemory::SecureMemory(uint8_t* mapping, int64_t size)
    : orig_(mapping),
      size_(size),
      before_offset_(0),
      after_offset_(static_cast<size_t>(size) + kCanarySize) {}

// Close's status is dropped because a destructor cannot return it.
SecureMemory::~SecureMemory() { (void)Close(); }

common::Status SecureMemory::Lock() {
  std::unique_lock lock(mu_);
  if (orig_ == nullptr) return common::Fail("secure memory is closed", common::ErrorCode::kClosed);
  if (mlocked_) return {};
  // The length covers both canaries as well as the data, matching the mapping made by
  // AllocateSecure.
  if (CallLock(orig_, static_cast<size_t>(size_) + 2 * kCanarySize) != 0) {
    return common::FailWrap("mlock failed", SystemError(errno));
  }
  mlocked_ = true;
  return {};
}

uint64_t SecureMemory::ReadCanary(size_t offset) const {
  uint64_t v = 0;
  // Inverse of StoreCanary; the caller holds mu_ and has checked that orig_ is not null.
  for (size_t i = 0; i < kCanarySize; i++) v |= static_cast<uint64_t>(orig_[offset + i]) << (8 * i);
  return v;
}

common::Status SecureMemory::CheckCanaries() const {
  std::shared_lock lock(mu_);
  if (orig_ == nullptr) return common::Fail("secure memory is closed", common::ErrorCode::kClosed);
  uint64_t before = ReadCanary(before_offset_);
  // When both canaries are damaged, only the before-data mismatch is reported.
  if (before != kCanary) {
    return common::Fail(common::Sprintf(
        "memory corruption detected: before-data canary mismatch (got %llx, want %llx)",
        static_cast<unsigned long long>(before), static_cast<unsigned long long>(kCanary)));
  }
  uint64_t after = ReadCanary(after_offset_);
  if (after != kCanary) {
    return common::Fail(common::Sprintf(
        "memory corruption detected: after-data canary mismatch (got %llx, want %llx)",
        static_cast<unsigned long long>(after), static_cast<unsigned long long>(kCanary)));
  }
  return {};
}

common::Status SecureMemory::Close() {
  std::unique_lock lock(mu_);
  if (orig_ == nullptr) return {};
  const size_t total = static_cast<size_t>(size_) + 2 * kCanarySize;
  // All wiping happens before unlock and unmap, while the pages are still accessible.
  common::SecureWipe(orig_ + kCanarySize, static_cast<size_t>(size_));
  common::SecureWipe(orig_ + before_offset_, kCanarySize);
  common::SecureWipe(orig_ + after_offset_, kCanarySize);
  // An unlock failure is ignored so that the unmap below still runs.
  if (mlocked_) (void)CallUnlock(orig_, total);
  uint8_t* mapping = orig_;
  // The mapping is gone whatever munmap says: never touch it again.
  orig_ = nullptr;
  // errno is read straight after the call, so a test override must set errno itself for the
  // message to mean anything.
  if (CallUnmap(mapping, total) != 0) return common::Fail(SystemError(errno));
  return {};
}

common::Status SecureMemory::Read(const std::function<void(std::span<const uint8_t>)>& fn) const {
  std::shared_lock lock(mu_);
  if (orig_ == nullptr) return common::Fail("secure memory is closed", common::ErrorCode::kClosed);
  // Data starts just past the before-canary.
  fn(std::span<const uint8_t>(orig_ + kCanarySize, static_cast<size_t>(size_)));
  return {};
}

common::Status SecureMemory::Write(const std::function<void(std::span<uint8_t>)>& fn) {
  std::unique_lock lock(mu_);
  if (orig_ == nullptr) return common::Fail("secure memory is closed", common::ErrorCode::kClosed);
  fn(std::span<uint8_t>(orig_ + kCanarySize, static_cast<size_t>(size_)));
  return {};
}

bool SecureMemory::Locked() const {
  std::shared_lock lock(mu_);
  return mlocked_;
}

bool SecureMemory::Closed() const {
  std::shared_lock lock(mu_);
  return orig_ == nullptr;
}

std::span<uint8_t> SecureMemory::MappingForTesting() {
  std::shared_lock lock(mu_);
  if (orig_ == nullptr) return {};
  return {orig_, static_cast<size_t>(size_) + 2 * kCanarySize};
}

common::Result<std::unique_ptr<SecureMemory>> AllocateSecure(int64_t size) {
  // Rejecting 0 and negatives keeps size_ at least 1 and keeps the cast to size_t from wrapping.
  if (size <= 0)
    return common::Fail(common::Sprintf("invalid size: %lld", static_cast<long long>(size)));
  const size_t total = static_cast<size_t>(size) + 2 * kCanarySize;
  // Anonymous pages come zero-filled, which is why a new buffer's data reads as zeros.
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return common::FailWrap("mmap failed", SystemError(errno));
  auto* mapping = static_cast<uint8_t*>(p);
  StoreCanary(mapping);
  StoreCanary(mapping + static_cast<size_t>(size) + kCanarySize);
  // new is needed because the constructor is private; this function is its friend.
  return std::unique_ptr<SecureMemory>(new SecureMemory(mapping, size));
}

common::Result<std::unique_ptr<SecureMemory>> CopyToSecure(std::span<const uint8_t> data) {
  // An empty span becomes size 0, which AllocateSecure rejects as "invalid size: 0".
  auto buf = AllocateSecure(static_cast<int64_t>(data.size()));
  if (!buf) return common::Fail(buf.error());
  // Lock first, so the secret never lands in pages that may be swapped out.
  if (auto st = (*buf)->Lock(); !st) {
    (void)(*buf)->Close();
    // The unlocked buffer is closed first; only the lock error is returned.
    return common::Fail(st.error());
  }
  (void)(*buf)->Write(
      [&](std::span<uint8_t> dst) { std::memcpy(dst.data(), data.data(), data.size()); });
  return std::move(*buf);
}

common::Result<std::unique_ptr<SecureMemory>> CopyToSecure(std::nullptr_t) {
  return common::Fail("cannot copy nil data");
}

void ZeroMemory(std::span<uint8_t> b) { common::SecureWipe(b.data(), b.size()); }

ScopedSystemCallsForTesting::ScopedSystemCallsForTesting(SystemCalls calls) {
  std::lock_guard<std::mutex> g(g_calls_mu);
  g_calls = new SystemCalls(std::move(calls));
}

ScopedSystemCallsForTesting::~ScopedSystemCallsForTesting() {
  std::lock_guard<std::mutex> g(g_calls_mu);
  delete g_calls;
  g_calls = nullptr;
}

}  // namespace memsec
