// The client's side of the main-port wire format: message records and
// stream frames, written apart from the server's session code so that a
// mistake in one cannot hide in both.
//
// Records: u32 L | u64 number | ChaCha20-Poly1305(message) with the 8 number
// bytes as associated data. Frames: legacy (u16 C | sealed data) or padded
// (sealed P-byte plaintext: u16 n | data | fill), no associated data.
// Nonce: 4 zero bytes, then the number or counter little-endian.
//
// Channel keeps one connection's client state. One thread may read while
// another writes; writers are serialised by the channel's send lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto.h"

namespace client {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Largest record the server accepts (L counts number and sealed bytes).
constexpr uint32_t kRecordLimit = 1048576;
// Largest data of one legacy frame (the 16-bit length includes the tag).
constexpr size_t kLegacyDataLimit = 65519;
// Most data the client puts in one frame it sends: both shells read a frame
// into 4096 bytes and drop what does not fit.
constexpr size_t kSendDataLimit = 4096;

// --- Stateless codec ---

// The whole record: length, number, sealed message.
common::Result<Bytes> SealRecord(ByteView key, uint64_t number, ByteView message);
// Opens a record body (number and sealed bytes); returns the message and
// stores the number in *number.
common::Result<Bytes> OpenRecordBody(ByteView key, ByteView body, uint64_t* number);
// The whole legacy frame: 2-byte length and sealed data.
common::Result<Bytes> SealLegacyFrame(ByteView key, uint64_t counter, ByteView data);
common::Result<Bytes> OpenLegacySealed(ByteView key, uint64_t counter, ByteView sealed);
// The whole padded frame (P + 16 bytes). `fill` supplies the P - 2 - n
// filler bytes; when empty they are drawn from the random source.
common::Result<Bytes> SealPaddedFrame(ByteView key, uint64_t counter, size_t p, ByteView data,
                                      ByteView fill = {});
// Opens a padded frame and returns its data bytes.
common::Result<Bytes> OpenPaddedFrame(ByteView key, uint64_t counter, size_t p, ByteView frame);

// Padding sizes the client will use: 0 (legacy) or 16..65536.
bool PaddingUsable(int64_t p);

// --- Stateful channel ---

class Channel {
 public:
  // Keys are copied into one cipher context per direction, keyed once; the
  // connection must outlive the channel.
  Channel(common::Conn& conn, ByteView client_to_server_key, ByteView server_to_client_key);

  // A plain line up to LF (LF removed), at most max_len bytes.
  common::Result<std::string> ReadLine(size_t max_len);
  // Seals each message under the next numbers and sends them back to back
  // in one write.
  common::Status WriteRecords(const std::vector<std::string>& messages);
  // Reads and opens the next server record; numbers must increase.
  common::Result<Bytes> ReadRecord();

  // Selects the framing for both directions after negotiation.
  void SetPadding(size_t p) { padding_ = p; }
  size_t Padding() const { return padding_; }
  // Sends data as frames (split to fit), many frames per socket write.
  common::Status WriteData(ByteView data);
  // One frame's data (possibly empty for a padded frame without data).
  // The end of stream between frames comes back with kEndOfStream.
  common::Result<Bytes> ReadData();
  // Waits for at least one whole frame, then opens every whole frame that
  // has arrived, in place, and replaces `pieces` with views of their data,
  // in order (empty data is left out). The views stay valid until the next
  // read call on the channel; the caller hands them on with one writev.
  // Errors as ReadData; on an error `pieces` still holds the data of the
  // frames opened before it, and the channel must not be read again.
  common::Status ReadBatch(std::vector<ByteView>& pieces);
  // Bytes received and not yet read through the channel.
  bool HasUnread() const { return Buffered() > 0; }

  // The plain greeting the server sends before any record is read through
  // these: the bytes received and not yet read, one more read from the
  // connection into them, and taking n of them off the front.
  std::string_view BufferedText() const {
    return std::string_view(reinterpret_cast<const char*>(Unread()), Buffered());
  }
  common::Status ReadMore() { return Need(Buffered() + 1); }
  void Consume(size_t n) { in_begin_ += std::min(n, Buffered()); }

  common::Conn& Connection() { return conn_; }

  uint64_t SentNumber() const { return sent_; }
  uint64_t ReceivedNumber() const { return received_; }

  // The keys a rekey exchange agrees on: records and stream frames each
  // have their own key per direction (32 bytes each).
  struct Keys {
    ByteView c2s_record, s2c_record, c2s_stream, s2c_stream;
  };
  // Sends `message` as one record under the current keys, then switches
  // to `keys` with both counters at 0, all under the send lock, so no frame
  // of another writer comes between the last old-key record and the switch.
  // The caller must be the channel's only reader while it runs.
  common::Status WriteRecordThenRekey(ByteView message, const Keys& keys);

 private:
  // Buffers at least n unread bytes, reading as much as has arrived.
  common::Status Need(size_t n);
  size_t Buffered() const { return in_end_ - in_begin_; }
  const uint8_t* Unread() const { return inbox_.data() + in_begin_; }
  // Size of the next whole frame if it is buffered, 0 otherwise.
  size_t WholeFrameSize() const;
  // Opens the whole frame at the front of the inbox in place and returns a
  // view of its data (valid until the inbox is read into again).
  common::Result<ByteView> OpenFrame(size_t frame_size);
  // The error of a failed read for the next frame.
  common::Error FrameReadError(const common::Error& e) const;

  // The one place keys are set (creation and rekey): each context is keyed
  // once here; sealing and opening afterwards change only the nonce. Caller
  // holds send_mu_ (or is the constructor) and is the only reader.
  common::Status SetKeys(const Keys& keys);

  common::Conn& conn_;
  std::mutex send_mu_;  // guards sent_, the sending contexts, outbox_; keeps frames whole
  crypto::AeadContext record_send_;  // client records
  crypto::AeadContext stream_send_;  // client stream frames
  crypto::AeadContext record_recv_;  // server records; reader only (and rekey)
  crypto::AeadContext stream_recv_;  // server stream frames; reader only (and rekey)
  uint64_t sent_ = 0;                // last number/counter the client sealed under
  uint64_t received_ = 0;            // last number/counter the client opened under
  size_t padding_ = 0;               // 0 = legacy frames
  Bytes outbox_;                     // frames of one write, reused
  Bytes inbox_;                      // receive buffer; unread bytes are [in_begin_, in_end_)
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
};

}  // namespace client
