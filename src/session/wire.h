// Bounded reading and writing of big-endian wire fields.
//
// Every field of a record or frame is taken through WireReader, whose getters
// fail cleanly (return false and leave the reader where it was) instead of
// reading past the end of the buffer. The reader only borrows the bytes; the
// buffer must outlive it. Not thread-safe; one parser owns one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace session {

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }

  bool ReadU16(uint16_t& out) { return ReadBigEndian(2, out); }
  bool ReadU32(uint32_t& out) { return ReadBigEndian(4, out); }
  bool ReadU64(uint64_t& out) { return ReadBigEndian(8, out); }

  // A view of the next n bytes (valid while the buffer lives).
  bool ReadBytes(size_t n, std::span<const uint8_t>& out) {
    if (n > Remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Everything not read yet.
  std::span<const uint8_t> Rest() {
    auto rest = data_.subspan(pos_);
    pos_ = data_.size();
    return rest;
  }

 private:
  template <typename T>
  bool ReadBigEndian(size_t n, T& out) {
    if (n > Remaining()) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += n;
    out = v;
    return true;
  }

  std::span<const uint8_t> data_;  // borrowed; never written
  size_t pos_ = 0;                 // bytes consumed; always <= data_.size()
};

// Appends big-endian integers to an output buffer.
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace session
