// Pieces shared by the fuzz targets: a scratch directory private to the
// process, input views and a socket pair whose far end is fed from a thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/conn.h"
#include "crypto/crypto.h"

namespace fuzz {

// The client's message record number seq carrying message, sealed under key
// as the main port expects it: 4-byte length, 8-byte sequence number, then
// ChaCha20-Poly1305 with the sequence number as associated data.
inline std::string SealedRecord(std::span<const uint8_t, 32> key, uint64_t seq,
                                std::span<const uint8_t> message) {
  std::string rec(12, '\0');
  const uint32_t len = static_cast<uint32_t>(8 + message.size() + 16);
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<char>(len >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) rec[4 + i] = static_cast<char>(seq >> (56 - 8 * i));
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  auto sealed = crypto::ChaCha20Poly1305Seal(
      key, nonce, message, std::span(reinterpret_cast<const uint8_t*>(rec.data()) + 4, 8));
  if (!sealed) abort();
  rec.append(sealed->begin(), sealed->end());
  return rec;
}

// A directory made once per process and removed at exit; in memory where
// the system offers it, since the code under test syncs what it writes.
inline const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      std::filesystem::path base = std::filesystem::temp_directory_path();
      if (access("/dev/shm", W_OK) == 0) base = "/dev/shm";
      std::string tmpl = (base / "nirv-fuzz-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) abort();
      path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes bytes off the front of a fuzz input; running dry yields zeros and
// empty pieces, never an error.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data, size) {}
  bool Empty() const { return pos_ >= data_.size(); }
  uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  std::span<const uint8_t> Bytes(size_t n) {
    n = std::min(n, data_.size() - pos_);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const uint8_t> Rest() { return Bytes(data_.size() - pos_); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A connected pair: the code under test reads `near`; a thread writes
// `bytes` into `far` and half-closes it. Destroying the feed closes both ends
// and joins the writer, which a full socket buffer cannot hold up since the
// near end is closed first.
class Feed {
 public:
  explicit Feed(std::string bytes) {
    auto p = common::SocketPair();
    if (!p) abort();
    near_ = std::move(p->first);
    far_ = std::move(p->second);
    if (bytes.size() <= kInline) {
      // Fits the socket buffer: no thread needed.
      (void)far_->Write(bytes);
      (void)far_->CloseWrite();
      return;
    }
    writer_ = std::thread([this, b = std::move(bytes)] {
      (void)far_->Write(b);
      (void)far_->CloseWrite();
    });
  }
  ~Feed() {
    near_->Close();
    if (writer_.joinable()) writer_.join();
    far_->Close();
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  common::Conn& near() { return *near_; }

 private:
  // Well below the default buffer of a local stream socket pair.
  static constexpr size_t kInline = 64 * 1024;
  std::unique_ptr<common::Conn> near_;
  std::unique_ptr<common::Conn> far_;
  std::thread writer_;
};

}  // namespace fuzz
