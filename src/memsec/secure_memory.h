// Locked, canary-guarded memory for secret bytes.
//
// A SecureMemory buffer is a private anonymous mapping of its own, n + 16
// bytes long: an 8-byte canary, the n data bytes, another 8-byte canary. Both
// canaries hold 0xDEADBEEFBAADF00D stored little-endian, so a write that runs
// over either end of the data is detected by CheckCanaries. Buffers handed
// out by CopyToSecure are locked into RAM before the secret is copied in, so
// the secret never sits in swappable pages. Close wipes data and canaries
// with a wipe the compiler cannot drop, unlocks and unmaps.
//
// Ownership: the holder of the unique_ptr owns the mapping. Close is final
// and idempotent; the destructor closes a buffer that is still open, so a
// buffer dropped on an error path is wiped all the same.
//
// Thread safety: every buffer has its own reader-writer lock. Lock, Close and
// Write take it exclusively; CheckCanaries and Read share it. Operations on a
// closed buffer fail with ErrorCode::kClosed instead of touching memory that
// no longer exists.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>

#include "common/error.h"

namespace memsec {

// The canary value; a fixed constant of the system that only detects damage.
inline constexpr uint64_t kCanary = 0xDEADBEEFBAADF00DULL;
// Bytes of canary on each side of the data.
inline constexpr size_t kCanarySize = 8;

class SecureMemory {
 public:
  ~SecureMemory();
  SecureMemory(const SecureMemory&) = delete;
  SecureMemory& operator=(const SecureMemory&) = delete;

  // Locks the whole mapping into RAM; a second call on a locked buffer
  // succeeds without locking again. "mlock failed: <system error>".
  common::Status Lock();

  // Compares both canaries with their expected value, the before-data one
  // first. Fails with "memory corruption detected: ..." on damage.
  common::Status CheckCanaries() const;

  // Wipes data and canaries, unlocks when locked and unmaps. The error is the
  // system's unmap error, if any. A second call does nothing.
  common::Status Close();

  // Runs fn on the data bytes under the shared lock. The span must not be
  // retained after fn returns, and fn must not call back into this buffer.
  common::Status Read(const std::function<void(std::span<const uint8_t>)>& fn) const;
  // Runs fn on the data bytes under the exclusive lock, for filling a buffer
  // after AllocateSecure and Lock.
  common::Status Write(const std::function<void(std::span<uint8_t>)>& fn);

  // Number of data bytes (n).
  int64_t Size() const { return size_; }
  bool Locked() const;
  bool Closed() const;

  // Test seam: the whole mapping, canaries included, or an empty span once
  // closed. Tests use it to damage canaries; production code never does.
  std::span<uint8_t> MappingForTesting();

 private:
  friend common::Result<std::unique_ptr<SecureMemory>> AllocateSecure(int64_t size);
  SecureMemory(uint8_t* mapping, int64_t size);

  uint64_t ReadCanary(size_t offset) const;

  mutable std::shared_mutex mu_;
  uint8_t* orig_;               // start of the mapping; null once closed
  const int64_t size_;          // n, at least 1
  bool mlocked_ = false;        // true once the mapping is locked into RAM
  const size_t before_offset_;  // position of the before-data canary: 0
  const size_t after_offset_;   // position of the after-data canary: n + 8
};

// A new, unlocked buffer of `size` zero bytes. "invalid size: %d" for a size
// of 0 or less, "mmap failed: <system error>" when the mapping is refused.
common::Result<std::unique_ptr<SecureMemory>> AllocateSecure(int64_t size);

// A new, locked buffer holding a copy of `data`. The mapping is locked before
// the bytes are copied in; a failed lock releases the new buffer and returns
// the lock error. The caller's bytes are left as they are. An empty sequence
// fails with "invalid size: 0".
common::Result<std::unique_ptr<SecureMemory>> CopyToSecure(std::span<const uint8_t> data);
// The absent sequence: fails with "cannot copy nil data".
common::Result<std::unique_ptr<SecureMemory>> CopyToSecure(std::nullptr_t);

// Sets every byte of b to zero in a way the compiler cannot drop. Takes no
// lock; the caller owns the bytes.
void ZeroMemory(std::span<uint8_t> b);

// Test seam for the system calls behind locking and unmapping, so tests can
// make mlock fail (CI runs as root, which ignores RLIMIT_MEMLOCK) and observe
// the mapping just before it is returned to the system. While an instance is
// alive its non-null functions replace the real ones process-wide. Not
// nestable.
struct SystemCalls {
  std::function<int(void*, size_t)> mlock;
  std::function<int(void*, size_t)> munlock;
  std::function<int(void*, size_t)> munmap;
};
class ScopedSystemCallsForTesting {
 public:
  explicit ScopedSystemCallsForTesting(SystemCalls calls);
  ~ScopedSystemCallsForTesting();
  ScopedSystemCallsForTesting(const ScopedSystemCallsForTesting&) = delete;
  ScopedSystemCallsForTesting& operator=(const ScopedSystemCallsForTesting&) = delete;
};

}  // namespace memsec
