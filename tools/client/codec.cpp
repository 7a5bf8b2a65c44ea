#include "tools/client/codec.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>

#include "common/gofmt.h"
#include "crypto/crypto.h"

namespace client {
namespace {

using common::Fail;
using common::FailWrap;

std::array<uint8_t, 12> NonceFor(uint64_t n) {
  std::array<uint8_t, 12> nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>((n >> (8 * i)) & 0xff);
  return nonce;
}

void AppendBE(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}

uint64_t LoadBE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// A failure after part of a frame arrived. The end of stream here is not the
// server's orderly end of the session, so it must not keep that code.
common::Error MidFrame(const common::Error& e) {
  if (e.Code() == common::ErrorCode::kEndOfStream) {
    return common::Error("read frame: connection closed inside a frame");
  }
  return common::Error::Wrap("read frame", e);
}

common::Status CheckKey(ByteView key) {
  if (key.size() != crypto::kAeadKeySize) return Fail("client: key must be 32 bytes");
  return {};
}

}  // namespace

bool PaddingUsable(int64_t p) { return p == 0 || (p >= 16 && p <= 65536); }

common::Result<Bytes> SealRecord(ByteView key, uint64_t number, ByteView message) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (message.size() + 8 + crypto::kAeadTagSize > kRecordLimit) return Fail("record too long");
  Bytes header;
  AppendBE(header, 8 + message.size() + crypto::kAeadTagSize, 4);
  AppendBE(header, number, 8);
  auto nonce = NonceFor(number);
  auto sealed = crypto::ChaCha20Poly1305Seal(key, nonce, message, ByteView(header).subspan(4));
  if (!sealed) return Fail(sealed.error());
  header.insert(header.end(), sealed->begin(), sealed->end());
  return header;
}

common::Result<Bytes> OpenRecordBody(ByteView key, ByteView body, uint64_t* number) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (body.size() < 8 + crypto::kAeadTagSize) return Fail("record body too short");
  const uint64_t n = LoadBE(body.data(), 8);
  auto nonce = NonceFor(n);
  auto opened = crypto::ChaCha20Poly1305Open(key, nonce, body.subspan(8), body.first(8));
  if (!opened) return Fail(common::Sprintf("record %" PRIu64 " does not open", n));
  if (number != nullptr) *number = n;
  return opened;
}

common::Result<Bytes> SealLegacyFrame(ByteView key, uint64_t counter, ByteView data) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (data.size() > kLegacyDataLimit) return Fail("legacy frame data too long");
  auto nonce = NonceFor(counter);
  auto sealed = crypto::ChaCha20Poly1305Seal(key, nonce, data, {});
  if (!sealed) return Fail(sealed.error());
  Bytes frame;
  AppendBE(frame, sealed->size(), 2);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

common::Result<Bytes> OpenLegacySealed(ByteView key, uint64_t counter, ByteView sealed) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  auto nonce = NonceFor(counter);
  auto opened = crypto::ChaCha20Poly1305Open(key, nonce, sealed, {});
  if (!opened) return Fail(common::Sprintf("frame %" PRIu64 " does not open", counter));
  return opened;
}

common::Result<Bytes> SealPaddedFrame(ByteView key, uint64_t counter, size_t p, ByteView data,
                                      ByteView fill) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (!PaddingUsable(static_cast<int64_t>(p)) || p == 0) return Fail("unusable padding size");
  if (data.size() > p - 2) return Fail("padded frame data too long");
  const size_t fill_len = p - 2 - data.size();
  Bytes plain;
  plain.reserve(p);
  AppendBE(plain, data.size(), 2);
  plain.insert(plain.end(), data.begin(), data.end());
  if (fill.empty()) {
    plain.resize(p);
    if (auto s = crypto::RandomBytes(std::span(plain).subspan(2 + data.size())); !s) {
      return Fail(s.error());
    }
  } else {
    if (fill.size() != fill_len) return Fail("fill has the wrong length");
    plain.insert(plain.end(), fill.begin(), fill.end());
  }
  auto nonce = NonceFor(counter);
  auto sealed = crypto::ChaCha20Poly1305Seal(key, nonce, plain, {});
  common::SecureWipe(plain);
  return sealed;
}

common::Result<Bytes> OpenPaddedFrame(ByteView key, uint64_t counter, size_t p, ByteView frame) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (frame.size() != p + crypto::kAeadTagSize) return Fail("padded frame has the wrong size");
  auto nonce = NonceFor(counter);
  auto plain = crypto::ChaCha20Poly1305Open(key, nonce, frame, {});
  if (!plain) return Fail(common::Sprintf("frame %" PRIu64 " does not open", counter));
  if (plain->size() != p) return Fail("padded plaintext has the wrong size");
  const size_t n = LoadBE(plain->data(), 2);
  if (n > p - 2) return Fail("padded frame count too large");
  return Bytes(plain->begin() + 2, plain->begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

// --- Channel ---

Channel::Channel(common::Conn& conn, ByteView client_to_server_key, ByteView server_to_client_key)
    : conn_(conn),
      c2s_(client_to_server_key),
      s2c_(server_to_client_key),
      record_c2s_(client_to_server_key),
      record_s2c_(server_to_client_key) {}

common::Status Channel::Need(size_t n) {
  while (inbox_.size() < n) {
    uint8_t chunk[16384];
    auto got = conn_.Read(chunk);
    if (!got) return Fail(got.error());
    inbox_.insert(inbox_.end(), chunk, chunk + *got);
  }
  return {};
}

Bytes Channel::Take(size_t n) {
  Bytes out(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
  inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

common::Result<std::string> Channel::ReadLine(size_t max_len) {
  size_t scanned = 0;
  for (;;) {
    auto lf = std::find(inbox_.begin() + static_cast<std::ptrdiff_t>(scanned), inbox_.end(), '\n');
    if (lf != inbox_.end()) {
      const size_t len = static_cast<size_t>(lf - inbox_.begin());
      Bytes line = Take(len + 1);
      return std::string(line.begin(), line.end() - 1);
    }
    scanned = inbox_.size();
    if (scanned > max_len) return Fail("line too long");
    if (auto s = Need(inbox_.size() + 1); !s) return FailWrap("read line", s.error());
  }
}

common::Status Channel::WriteRecords(const std::vector<std::string>& messages) {
  std::lock_guard lk(send_mu_);
  Bytes out;
  uint64_t number = sent_;
  for (const auto& m : messages) {
    auto record = SealRecord(record_c2s_.span(), ++number, View(m));
    if (!record) return Fail(record.error());
    out.insert(out.end(), record->begin(), record->end());
  }
  if (auto s = conn_.Write(out); !s) return FailWrap("send records", s.error());
  sent_ = number;
  return {};
}

common::Result<Bytes> Channel::ReadRecord() {
  if (auto s = Need(4); !s) return FailWrap("read record length", s.error());
  const uint64_t len = LoadBE(inbox_.data(), 4);
  if (len < 8 || len > kRecordLimit)
    return Fail(common::Sprintf("bad record length %" PRIu64, len));
  if (auto s = Need(4 + len); !s) return FailWrap("read record", s.error());
  Bytes record = Take(4 + len);
  uint64_t number = 0;
  auto message = OpenRecordBody(record_s2c_.span(), ByteView(record).subspan(4), &number);
  if (!message) return Fail(message.error());
  if (number <= received_) return Fail("server record number did not increase");
  received_ = number;
  return message;
}

common::Status Channel::WriteRecordThenRekey(ByteView message, const Keys& keys) {
  for (ByteView k : {keys.c2s_record, keys.s2c_record, keys.c2s_stream, keys.s2c_stream}) {
    if (auto s = CheckKey(k); !s) return Fail(s.error());
  }
  std::lock_guard lk(send_mu_);
  auto record = SealRecord(record_c2s_.span(), sent_ + 1, message);
  if (!record) return Fail(record.error());
  if (auto s = conn_.Write(*record); !s) return FailWrap("send record", s.error());
  record_c2s_ = common::SecretBytes(keys.c2s_record);
  record_s2c_ = common::SecretBytes(keys.s2c_record);
  c2s_ = common::SecretBytes(keys.c2s_stream);
  s2c_ = common::SecretBytes(keys.s2c_stream);
  sent_ = 0;
  received_ = 0;
  return {};
}

common::Status Channel::WriteData(ByteView data) {
  std::lock_guard lk(send_mu_);
  const size_t limit = padding_ == 0 ? kLegacyDataLimit : padding_ - 2;
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min(limit, data.size() - off);
    auto chunk = data.subspan(off, n);
    auto frame = padding_ == 0 ? SealLegacyFrame(c2s_.span(), sent_ + 1, chunk)
                               : SealPaddedFrame(c2s_.span(), sent_ + 1, padding_, chunk);
    if (!frame) return Fail(frame.error());
    ++sent_;
    if (auto s = conn_.Write(*frame); !s) return FailWrap("send frame", s.error());
    off += n;
  }
  return {};
}

common::Result<Bytes> Channel::ReadData() {
  if (padding_ == 0) {
    if (auto s = Need(2); !s) {
      if (inbox_.empty()) return Fail(s.error());
      return Fail(MidFrame(s.error()));
    }
    const size_t len = LoadBE(inbox_.data(), 2);
    if (auto s = Need(2 + len); !s) return Fail(MidFrame(s.error()));
    Bytes frame = Take(2 + len);
    return OpenLegacySealed(s2c_.span(), ++received_, ByteView(frame).subspan(2));
  }
  const size_t size = padding_ + crypto::kAeadTagSize;
  if (auto s = Need(size); !s) {
    if (inbox_.empty()) return Fail(s.error());
    return Fail(MidFrame(s.error()));
  }
  Bytes frame = Take(size);
  return OpenPaddedFrame(s2c_.span(), ++received_, padding_, frame);
}

}  // namespace client
