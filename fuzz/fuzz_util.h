// Pieces shared by the fuzz targets: a scratch directory private to the
// process, input views and a socket pair whose far end is fed from a thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/conn.h"

namespace fuzz {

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
