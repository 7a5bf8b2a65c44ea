// Wiping helpers and a byte container for secrets held in ordinary memory
// (session keys, knock words, the master mnemonic while in use). Keys that
// must live in locked memory use memsec::SecureMemory instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common {

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void SecureWipe(void* p, size_t n);
inline void SecureWipe(std::string& s) {
  SecureWipe(s.data(), s.size());
  s.clear();
}
inline void SecureWipe(std::vector<uint8_t>& v) {
  SecureWipe(v.data(), v.size());
  v.clear();
}

// A byte buffer that wipes itself when destroyed, cleared or moved from.
// Not thread-safe; owned by one object at a time.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  SecretBytes(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
  explicit SecretBytes(std::span<const uint8_t> s) : bytes_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      Clear();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Clear();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { Clear(); }

  void Clear() { SecureWipe(bytes_); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }

 private:
  // Never reallocated after construction except through Clear() or
  // assignment, both of which wipe the old storage first.
  std::vector<uint8_t> bytes_;
};

}  // namespace common
