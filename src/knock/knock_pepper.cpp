#include "knock/knock_pepper.h"

#include <cstring>
#include <mutex>

#include "common/gofmt.h"
#include "common/log.h"
#include "crypto/crypto.h"

namespace knock {

KnockPepper::~KnockPepper() { (void)Close(); }

common::Status KnockPepper::SetSecret(std::span<const uint8_t> secret) {
  if (secret.size() != kPepperSize) {
    return common::Fail(
        common::Sprintf("pepper must be 32 bytes for HMAC-SHA256, got %zu", secret.size()));
  }
  // The log line goes out after the lock is released: no other lock is
  // taken while the pepper's is held.
  std::unique_lock lock(mu_);
  if (secret_ != nullptr) {
    // SecureMemory::Close wipes, unlocks and unmaps; its unmap error does not
    // concern the caller.
    (void)secret_->Close();
    secret_.reset();
  }
  auto buf = memsec::AllocateSecure(static_cast<int64_t>(kPepperSize));
  if (!buf) return common::FailWrap("failed to allocate pepper", buf.error());
  // Lock before copying, so the pepper never sits in a swappable page.
  if (auto st = (*buf)->Lock(); !st) {
    (void)(*buf)->Close();
    const common::Error& err = st.error();
    return common::FailWrap("failed to mlock pepper", err.Cause() != nullptr ? *err.Cause() : err);
  }
  (void)(*buf)->Write(
      [&](std::span<uint8_t> dst) { std::memcpy(dst.data(), secret.data(), kPepperSize); });
  secret_ = std::move(*buf);
  lock.unlock();
  common::Logf("✅ Pepper set (%zu bytes) and mlocked", kPepperSize);
  return {};
}

common::Result<std::array<uint8_t, 32>> KnockPepper::HMAC(std::span<const uint8_t> data) const {
  std::shared_lock lock(mu_);
  if (secret_ == nullptr) {
    lock.unlock();
    common::Log("❌ CRITICAL: Pepper not available for HMAC");
    return common::Fail("pepper not available", common::ErrorCode::kClosed);
  }
  if (const int64_t size = secret_->Size(); size != static_cast<int64_t>(kPepperSize)) {
    lock.unlock();
    common::Logf("❌ CRITICAL: Pepper has invalid length: %lld (expected 32)",
                 static_cast<long long>(size));
    return common::Fail("pepper has invalid length");
  }
  std::array<uint8_t, 32> mac{};
  auto st =
      secret_->Read([&](std::span<const uint8_t> key) { mac = crypto::HmacSha256(key, data); });
  if (!st) return common::Fail(st.error());
  return mac;
}

size_t KnockPepper::Size() const {
  std::shared_lock lock(mu_);
  return secret_ == nullptr ? 0 : static_cast<size_t>(secret_->Size());
}

common::Status KnockPepper::Close() {
  std::unique_lock lock(mu_);
  if (secret_ != nullptr) {
    (void)secret_->Close();
    secret_.reset();
  }
  return {};
}

}  // namespace knock
