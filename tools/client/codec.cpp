/*
 * Seals and opens the client's messages with ChaCha20-Poly1305 in three formats: records (4-byte
 * length, 8-byte number used as associated data, ciphertext), legacy frames (2-byte length,
 * ciphertext, no associated data) and padded frames (a fixed p-byte plaintext holding a 2-byte
 * count, the data and fill). Channel carries all three over one connection, using four keyed
 * contexts (record and stream, each way) and one counter each way (sent_, received_) shared by
 * records and frames. Incoming bytes collect in a reusable inbox read between in_begin_ and
 * in_end_, and send_mu_ serializes all sending. padding_ chooses between legacy and padded frames.
 */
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

// The first 4 bytes stay zero and the counter fills bytes 4..11 least significant byte first: n =
// 1 gives 0x01 at byte 4 and zeros elsewhere.
std::array<uint8_t, 12> NonceFor(uint64_t n) {
  std::array<uint8_t, 12> nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>((n >> (8 * i)) & 0xff);
  return nonce;
}

// Writes the low `width` bytes of v, most significant first: v = 0x0102 with width 4 gives 00 00
// 01 02; higher bytes are dropped.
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

// Zero selects the unpadded legacy frames; any other size must lie between 16 and 65536 inclusive.
bool PaddingUsable(int64_t p) { return p == 0 || (p >= 16 && p <= 65536); }

// The 4-byte length counts the number, the ciphertext and the tag, not itself: a 5-byte message
// with a 16-byte tag gives 29.
common::Result<Bytes> SealRecord(ByteView key, uint64_t number, ByteView message) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (message.size() + 8 + crypto::kAeadTagSize > kRecordLimit) return Fail("record too long");
  Bytes header;
  AppendBE(header, 8 + message.size() + crypto::kAeadTagSize, 4);
  AppendBE(header, number, 8);
  auto nonce = NonceFor(number);
  // The 8 number bytes are the associated data, so a record whose number was changed does not
  // open.
  auto sealed = crypto::ChaCha20Poly1305Seal(key, nonce, message, ByteView(header).subspan(4));
  if (!sealed) return Fail(sealed.error());
  header.insert(header.end(), sealed->begin(), sealed->end());
  return header;
}

// The body is a record without its 4-byte length; the number is written out only after the record
// opens, and no ordering of numbers is checked here.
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

// The 2-byte length counts ciphertext plus tag, and the caller supplies the counter for the nonce.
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

// Takes the sealed bytes without their 2-byte length prefix.
common::Result<Bytes> OpenLegacySealed(ByteView key, uint64_t counter, ByteView sealed) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  auto nonce = NonceFor(counter);
  auto opened = crypto::ChaCha20Poly1305Open(key, nonce, sealed, {});
  if (!opened) return Fail(common::Sprintf("frame %" PRIu64 " does not open", counter));
  return opened;
}

// The plaintext is exactly p bytes: count, data, then fill. With p = 16 and 5 data bytes the fill
// is 9 bytes; empty `fill` means random fill, otherwise it must have exactly that length.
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
  // The plaintext is wiped whether or not sealing succeeded.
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
  // Checked after authentication: a count beyond p - 2 would read past the data area.
  if (n > p - 2) return Fail("padded frame count too large");
  return Bytes(plain->begin() + 2, plain->begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

// --- Channel ---

namespace {

// The receive buffer: one socket read takes up to this much.
constexpr size_t kInboxSize = 256 * 1024;
// A read is never offered less room than this: below it the unread tail
// (less than one frame) moves to the front first.
constexpr size_t kMinReadRoom = 64 * 1024;
// Frames of one WriteData call are gathered up to about this many bytes per
// socket write.
constexpr size_t kOutboxBatch = 256 * 1024;

void PutBE(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;) p[width - 1 - i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}

}  // namespace

Channel::Channel(common::Conn& conn, ByteView client_to_server_key, ByteView server_to_client_key)
    : conn_(conn) {
  // A key of the wrong size leaves its context unkeyed: every seal or open
  // with it then fails with a clear error.
  (void)SetKeys(
      {client_to_server_key, server_to_client_key, client_to_server_key, server_to_client_key});
}

// Every context is attempted even after one fails, and the first failure is returned.
common::Status Channel::SetKeys(const Keys& keys) {
  common::Status status;
  for (auto [ctx, key] :
       {std::pair{&record_send_, keys.c2s_record}, std::pair{&record_recv_, keys.s2c_record},
        std::pair{&stream_send_, keys.c2s_stream}, std::pair{&stream_recv_, keys.s2c_stream}}) {
    if (auto s = ctx->SetKey(key); !s && status) status = s;
  }
  return status;
}

// All four new keys are checked before anything is sent, so a bad key fails with the old keys and
// counters untouched. The record is sealed with the current key and number sent_ + 1; only after
// it is written are the new keys installed and both counters reset, so the next record or frame
// each way is numbered 1. Holding send_mu_ keeps other senders from sealing between the write and
// the rekey.
common::Status Channel::WriteRecordThenRekey(ByteView message, const Keys& keys) {
  for (ByteView k : {keys.c2s_record, keys.s2c_record, keys.c2s_stream, keys.s2c_stream}) {
    if (auto s = CheckKey(k); !s) return Fail(s.error());
  }
  std::lock_guard lk(send_mu_);
  if (message.size() + 8 + crypto::kAeadTagSize > kRecordLimit) return Fail("record too long");
  Bytes record(12 + message.size() + crypto::kAeadTagSize);
  PutBE(record.data(), 8 + message.size() + crypto::kAeadTagSize, 4);
  PutBE(record.data() + 4, sent_ + 1, 8);
  if (auto s = record_send_.Seal(NonceFor(sent_ + 1), ByteView(record).subspan(4, 8), message,
                                 std::span(record).subspan(12));
      !s) {
    return Fail(s.error());
  }
  if (auto s = conn_.Write(record); !s) return FailWrap("send record", s.error());
  if (auto s = SetKeys(keys); !s) return s;
  sent_ = 0;
  received_ = 0;
  return {};
}

// Reads until at least n unread bytes are buffered. An empty inbox is rewound; when room after
// in_end_ drops below kMinReadRoom, or n cannot fit from in_begin_, the unread tail moves to the
// front and the buffer grows to max(n, kInboxSize). Any pointer into the inbox taken before this
// call may be stale afterwards.
common::Status Channel::Need(size_t n) {
  while (Buffered() < n) {
    if (Buffered() == 0) in_begin_ = in_end_ = 0;
    if (inbox_.size() - in_end_ < kMinReadRoom || inbox_.size() - in_begin_ < n) {
      const size_t have = Buffered();
      if (have > 0 && in_begin_ > 0) std::memmove(inbox_.data(), Unread(), have);
      in_begin_ = 0;
      in_end_ = have;
      const size_t want = std::max(n, kInboxSize);
      if (inbox_.size() < want) inbox_.resize(want);
    }
    auto got = conn_.Read(std::span(inbox_).subspan(in_end_));
    if (!got) return Fail(got.error());
    in_end_ += *got;
  }
  return {};
}

// Each pass searches only bytes not yet scanned; the line is returned without its LF (a CR stays),
// and the LF is consumed.
common::Result<std::string> Channel::ReadLine(size_t max_len) {
  size_t scanned = 0;
  for (;;) {
    const uint8_t* begin = Unread();
    const uint8_t* lf = std::find(begin + scanned, begin + Buffered(), '\n');
    if (lf != begin + Buffered()) {
      std::string line(begin, lf);
      in_begin_ += line.size() + 1;
      return line;
    }
    scanned = Buffered();
    // The limit counts buffered bytes that hold no LF, so a line fails once more than max_len such
    // bytes have arrived.
    if (scanned > max_len) return Fail("line too long");
    if (auto s = Need(Buffered() + 1); !s) return FailWrap("read line", s.error());
  }
}

// All records are sealed into outbox_ with consecutive numbers and sent in one write; sent_
// advances only after that write succeeds.
common::Status Channel::WriteRecords(const std::vector<std::string>& messages) {
  std::lock_guard lk(send_mu_);
  outbox_.clear();
  uint64_t number = sent_;
  for (const auto& m : messages) {
    if (m.size() + 8 + crypto::kAeadTagSize > kRecordLimit) return Fail("record too long");
    const size_t at = outbox_.size();
    outbox_.resize(at + 12 + m.size() + crypto::kAeadTagSize);
    uint8_t* rec = outbox_.data() + at;
    PutBE(rec, 8 + m.size() + crypto::kAeadTagSize, 4);
    PutBE(rec + 4, ++number, 8);
    auto nonce = NonceFor(number);
    auto sealed = record_send_.Seal(nonce, ByteView(rec + 4, 8), View(m),
                                    std::span(rec + 12, m.size() + crypto::kAeadTagSize));
    if (!sealed) return Fail(sealed.error());
  }
  if (auto s = conn_.Write(outbox_); !s) return FailWrap("send records", s.error());
  sent_ = number;
  return {};
}

common::Result<Bytes> Channel::ReadRecord() {
  if (auto s = Need(4); !s) return FailWrap("read record length", s.error());
  const uint64_t len = LoadBE(Unread(), 4);
  if (len < 8 || len > kRecordLimit)
    return Fail(common::Sprintf("bad record length %" PRIu64, len));
  // The whole record is consumed before it is opened, so a record that fails to open is dropped
  // from the inbox.
  if (auto s = Need(4 + len); !s) return FailWrap("read record", s.error());
  const uint8_t* body = Unread() + 4;
  in_begin_ += 4 + len;
  if (len < 8 + crypto::kAeadTagSize) return Fail("record body too short");
  const uint64_t number = LoadBE(body, 8);
  auto nonce = NonceFor(number);
  Bytes message(len - 8 - crypto::kAeadTagSize);
  if (!record_recv_.Open(nonce, ByteView(body, 8), ByteView(body + 8, len - 8), message)) {
    return Fail(common::Sprintf("record %" PRIu64 " does not open", number));
  }
  // Checked only after authentication; numbers may skip but must rise.
  if (number <= received_) return Fail("server record number did not increase");
  received_ = number;
  return message;
}

// Data is cut into chunks of at most `limit` bytes, each its own frame with the next counter: with
// p = 16 the limit is 14, so 30 bytes go as frames of 14, 14 and 2 data bytes, each 16 plus tag
// long. Empty data sends nothing, and sent_ advances as each frame is sealed, before its socket
// write.
common::Status Channel::WriteData(ByteView data) {
  std::lock_guard lk(send_mu_);
  const size_t limit = std::min(kSendDataLimit, padding_ == 0 ? kLegacyDataLimit : padding_ - 2);
  outbox_.clear();
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min(limit, data.size() - off);
    const uint64_t counter = sent_ + 1;
    const auto nonce = NonceFor(counter);
    const size_t at = outbox_.size();
    common::Status sealed;
    if (padding_ == 0) {
      outbox_.resize(at + 2 + n + crypto::kAeadTagSize);
      uint8_t* frame = outbox_.data() + at;
      PutBE(frame, n + crypto::kAeadTagSize, 2);
      sealed = stream_send_.Seal(nonce, {}, data.subspan(off, n),
                                 std::span(frame + 2, n + crypto::kAeadTagSize));
    } else {
      // The plaintext (count, data, random fill) is built where its sealed
      // form goes and sealed in place.
      outbox_.resize(at + padding_ + crypto::kAeadTagSize);
      uint8_t* frame = outbox_.data() + at;
      PutBE(frame, n, 2);
      std::memcpy(frame + 2, data.data() + off, n);
      if (auto s = crypto::RandomBytes(std::span(frame + 2 + n, padding_ - 2 - n)); !s) {
        common::SecureWipe(frame, padding_);
        return Fail(s.error());
      }
      sealed = stream_send_.Seal(nonce, {}, ByteView(frame, padding_),
                                 std::span(frame, padding_ + crypto::kAeadTagSize));
    }
    if (!sealed) {
      common::SecureWipe(outbox_.data() + at, outbox_.size() - at);
      return Fail(sealed.error());
    }
    sent_ = counter;
    off += n;
    if (outbox_.size() >= kOutboxBatch || off == data.size()) {
      if (auto s = conn_.Write(outbox_); !s) return FailWrap("send frame", s.error());
      outbox_.clear();
    }
  }
  return {};
}

// Returns 0 when no whole frame is buffered; legacy frames need their 2-byte header to know their
// size.
size_t Channel::WholeFrameSize() const {
  if (padding_ != 0) {
    const size_t size = padding_ + crypto::kAeadTagSize;
    return Buffered() >= size ? size : 0;
  }
  if (Buffered() < 2) return 0;
  const size_t size = 2 + LoadBE(Unread(), 2);
  return Buffered() >= size ? size : 0;
}

// With nothing buffered the error passes through unchanged, keeping an end-of-stream code as the
// orderly end of the session.
common::Error Channel::FrameReadError(const common::Error& e) const {
  if (Buffered() == 0) return e;
  return MidFrame(e);
}

// The counter advances and the frame is consumed even when opening fails. The returned view points
// into the inbox and stays usable only until the next read call.
common::Result<ByteView> Channel::OpenFrame(size_t frame_size) {
  const uint64_t counter = ++received_;
  const auto nonce = NonceFor(counter);
  uint8_t* frame = inbox_.data() + in_begin_;
  in_begin_ += frame_size;
  // Opened in place: the plaintext replaces the sealed bytes in the inbox.
  if (padding_ == 0) {
    // For a legacy frame this is the ciphertext plus tag after the 2-byte header.
    const size_t sealed_len = frame_size - 2;
    if (sealed_len < crypto::kAeadTagSize) {
      return Fail(common::Sprintf("frame %" PRIu64 " does not open", counter));
    }
    const std::span<uint8_t> sealed(frame + 2, sealed_len);
    if (!stream_recv_.Open(nonce, {}, sealed, sealed.first(sealed_len - crypto::kAeadTagSize))) {
      return Fail(common::Sprintf("frame %" PRIu64 " does not open", counter));
    }
    return ByteView(sealed.data(), sealed_len - crypto::kAeadTagSize);
  }
  if (!stream_recv_.Open(nonce, {}, ByteView(frame, frame_size), std::span(frame, padding_))) {
    return Fail(common::Sprintf("frame %" PRIu64 " does not open", counter));
  }
  const size_t n = LoadBE(frame, 2);
  if (n > padding_ - 2) return Fail("padded frame count too large");
  return ByteView(frame + 2, n);
}

common::Result<Bytes> Channel::ReadData() {
  const size_t head = padding_ == 0 ? 2 : padding_ + crypto::kAeadTagSize;
  if (auto s = Need(head); !s) return Fail(FrameReadError(s.error()));
  if (padding_ == 0) {
    // The header has arrived by now, so a failure here always counts as inside a frame.
    if (auto s = Need(2 + LoadBE(Unread(), 2)); !s) return Fail(MidFrame(s.error()));
  }
  auto data = OpenFrame(WholeFrameSize());
  if (!data) return Fail(data.error());
  return Bytes(data->begin(), data->end());
}

// Waits for one whole frame only when none is buffered, then opens every whole frame already in
// the inbox without reading more. Frames with no data add no piece, and the pieces point into the
// inbox until the next read call.
common::Status Channel::ReadBatch(std::vector<ByteView>& pieces) {
  pieces.clear();
  if (WholeFrameSize() == 0) {
    const size_t head = padding_ == 0 ? 2 : padding_ + crypto::kAeadTagSize;
    if (auto s = Need(head); !s) return Fail(FrameReadError(s.error()));
    if (padding_ == 0) {
      if (auto s = Need(2 + LoadBE(Unread(), 2)); !s) return Fail(MidFrame(s.error()));
    }
  }
  for (size_t size = WholeFrameSize(); size != 0; size = WholeFrameSize()) {
    auto data = OpenFrame(size);
    if (!data) return Fail(data.error());
    if (!data->empty()) pieces.push_back(*data);
  }
  return {};
}

}  // namespace client
