// The cryptographic state of one main-port connection.
//
// An EncryptedSession carries two layers over one socket, both sealed with
// ChaCha20-Poly1305 under the two 32-byte direction keys handed to
// NewWithKeys (a rekey exchange later gives each layer and each direction a
// key of its own):
//   - message records (the handshake): 4-byte length L, 8-byte sequence
//     number, ciphertext and tag; the number is the associated data;
//   - stream frames (shell data): legacy frames with a 2-byte length, or
//     fixed-size padded frames, sealed under implicit counters that continue
//     from the record numbers.
// The nonce of both layers is 4 zero bytes and the 64-bit counter in
// little-endian order. The session owns both counters: every number it
// seals under is taken from writeSeq by one increment, and it refuses to
// wrap, so a nonce never repeats under one key.
//
// Ownership: the connection handler creates the session (as a shared_ptr)
// and owns the Conn; the registry holds a second reference for shutdown.
// The Conn must outlive every call on the session, Close included, so the
// handler removes the session from the registry before destroying the Conn.
//
// Threading:
//   - Any number of threads may call WriteStream/WriteEncrypted: one write
//     lock covers a whole call (counter, seal, write), so the frames of one
//     call reach the wire together and in counter order.
//   - Reads are serialised by a receive lock; the receive buffer keeps the
//     bytes of a partly arrived frame or record when a read deadline passes,
//     so a deadline never cuts a frame.
//   - Close may be called from any thread (the registry calls it at
//     shutdown): it wipes the keys and shuts the socket down, which wakes a
//     reader or writer blocked on it. It never waits for I/O.
//   - A rekey exchange runs on the reader's thread (the one holding the
//     receive lock) and holds the write lock from the moment it takes up
//     the request until the new keys are in place, so no stream frame goes
//     out in between and every byte either side sends is under exactly one
//     key set, the old one up to the exchange's own messages. Its wait for
//     the client's ciphertext is bounded (kRekeyReplyTimeout), so a peer
//     that withholds it holds the writers back no longer than that.
// Each direction has one cipher context per layer, keyed once; a frame or
// record changes only the nonce and is sealed into the session's own
// buffers, so the steady path allocates nothing per frame.
// Lock order: receive lock, then write lock, then record lock (mu_), then
// rekeyMutex, then the key locks (seal_mu_ before open_mu_). The registry's
// lock comes before rekeyMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto.h"
#include "session/stream.h"
#include "settings/settings.h"

namespace session {

using Bytes = std::vector<uint8_t>;

// Record length field bounds for received records (L counts the sequence
// field and the sealed bytes).
constexpr uint32_t kMinRecordLength = 8;
constexpr uint32_t kMaxRecordLength = 1048576;
// Data bytes one legacy frame can carry: its 16-bit length counts the tag.
constexpr size_t kMaxLegacyFrameData = 65535 - 16;
// Padded frame plaintext sizes the stream layer serves besides 0 (legacy):
// below 16 there is hardly room for data, above 65536 the 16-bit data count
// could not describe a full frame.
constexpr int kMinPaddingSize = 16;
constexpr int kMaxPaddingSize = 65536;

// True for 0 (legacy frames) and for kMinPaddingSize..kMaxPaddingSize.
bool IsValidPaddingSize(int64_t size);

// True when `record` is one whole client record (length field, number of at
// least 1, sealed bytes, and nothing more) that opens under the 32-byte
// client-to-server key: a look at a connection's first record (the user
// name) that consumes nothing and needs no session.
bool ClientRecordOpens(std::span<const uint8_t> client_to_server_key,
                       std::span<const uint8_t> record);

class EncryptedSession : public StreamSession {
 public:
  ~EncryptedSession() override;
  EncryptedSession(const EncryptedSession&) = delete;
  EncryptedSession& operator=(const EncryptedSession&) = delete;

  // --- Message records ---

  // Seals one message as a whole record (length, number, sealed bytes)
  // under the next server number. Fails only once the session is closed.
  common::Result<Bytes> Encrypt(std::span<const uint8_t> message);
  // Opens a record body (sequence field and sealed bytes). The number must
  // be greater than the last accepted one; gaps are accepted.
  common::Result<Bytes> Decrypt(std::span<const uint8_t> body);
  // Reads exactly one record from conn and opens it.
  common::Result<Bytes> ReadEncrypted(common::Conn& conn);
  // Writes one record (an empty message is sent as a single space).
  common::Status WriteEncrypted(common::Conn& conn, std::span<const uint8_t> message);
  common::Status WriteEncrypted(common::Conn& conn, std::string_view message);

  // --- Stream frames (StreamSession) ---

  common::Result<size_t> ReadStream(common::Conn& conn, std::span<uint8_t> buf) override;
  common::Result<size_t> WriteStream(common::Conn& conn, std::span<const uint8_t> data) override;

  // --- State set by the handshake before the shell starts ---

  void SetProtocolMode(std::string mode);
  std::string GetProtocolMode() const;
  // Stored as given; the stream operations refuse a size that
  // IsValidPaddingSize rejects.
  void SetPaddingSize(int64_t size);
  int64_t PaddingSize() const { return padding_size_.load(); }

  // Stores the current time as the last activity.
  void RecordActivity();
  std::chrono::system_clock::time_point LastActivity() const;

  // Wipes the keys and shuts the socket down (waking blocked calls). The
  // descriptor itself is closed by the Conn's owner. Idempotent.
  void Close();
  bool IsClosed() const { return closed_.load(); }

  // --- Rekey bookkeeping and exchange ---

  // Whether a threshold of traffic or time since the last rekey is reached.
  // Always false when session_rekey.enabled is off.
  bool shouldRekey();
  // Counts one transfer of n stream bytes; `outbound` is informational.
  void updateRekeyCounters(uint64_t n, bool outbound);
  uint64_t BytesSinceRekey() const;
  uint64_t MessagesSinceRekey() const;

  // Entry of the exchange, on the reading thread (frame: the bytes that
  // failed to open). Reads one record and, when it is a rekey message, runs
  // the exchange before returning; the caller then reads the next frame.
  // Always true: the frame is dealt with. A failed exchange is logged and
  // leaves the keys as they were.
  bool handlePossibleRekeyMessage(common::Conn& conn, std::span<const uint8_t> frame);
  // The server's side of one exchange, started by the client's request
  // (message): answers with the response, reads the client's ciphertext
  // record, derives the new keys and installs them, restarting both
  // counters at 0. Must run on the thread that reads conn. The ciphertext
  // is awaited until the connection's read deadline or the reply bound,
  // whichever comes first; the deadline is then put back.
  common::Status handleRekeyRequest(common::Conn& conn, std::span<const uint8_t> message);
  // The bound on the wait for the client's ciphertext (kRekeyReplyTimeout
  // unless set; tests shorten it).
  void SetRekeyReplyTimeout(std::chrono::nanoseconds bound);

  // Last accepted client number / last used server number (diagnostics).
  uint64_t ReadSeq() const { return read_seq_.load(); }
  uint64_t WriteSeq() const { return write_seq_.load(); }

 private:
  friend common::Result<std::shared_ptr<EncryptedSession>> NewWithKeys(
      common::Conn& conn, std::span<const uint8_t> client_to_server_key,
      std::span<const uint8_t> server_to_client_key, int64_t padding_size,
      std::shared_ptr<const settings::Settings> settings);

  EncryptedSession(common::Conn& conn, std::span<const uint8_t> c2s, std::span<const uint8_t> s2c,
                   int64_t padding_size, std::shared_ptr<const settings::Settings> settings);

  common::Result<size_t> readStreamLegacy(common::Conn& conn, std::span<uint8_t> buf);
  common::Result<size_t> writeStreamLegacy(common::Conn& conn, std::span<const uint8_t> data);
  common::Result<size_t> readStreamPadded(common::Conn& conn, std::span<uint8_t> buf, size_t p);
  common::Result<size_t> writeStreamPadded(common::Conn& conn, std::span<const uint8_t> data,
                                           size_t p);

  // Makes at least `need` bytes available in the receive buffer. Errors of
  // the connection come back unchanged; buffered bytes are kept.
  common::Status fill(common::Conn& conn, size_t need);
  // Drops n bytes from the front of the receive buffer (wiping them).
  void consume(size_t n);
  size_t buffered() const { return rend_ - rbegin_; }
  std::span<uint8_t> unread() { return std::span(rbuf_).subspan(rbegin_, buffered()); }

  // Opens one stream frame body in place (the plaintext replaces its first
  // sealed.size() - 16 bytes) under the next client counter; the counter is
  // used up even when opening fails.
  common::Status openStreamInPlace(std::span<uint8_t> sealed);

  // ReadEncrypted / WriteEncrypted for callers that already hold the
  // receive / write lock.
  common::Result<Bytes> readEncryptedLocked(common::Conn& conn);
  common::Status writeEncryptedLocked(common::Conn& conn, std::span<const uint8_t> message);

  // The exchange with the receive lock held.
  bool possibleRekeyLocked(common::Conn& conn);
  common::Status rekeyRequestLocked(common::Conn& conn, std::span<const uint8_t> message);

  // The one place keys are set (creation and rekey): the record and stream
  // cipher contexts of both directions are keyed here, once, and both
  // counters go back to 0, so no counter is ever used twice under one key.
  // A context the library fails to key stays unkeyed, and every seal or
  // open with it fails cleanly. Caller holds seal_mu_ and open_mu_.
  void setKeysLocked(std::span<const uint8_t> c2s_record, std::span<const uint8_t> s2c_record,
                     std::span<const uint8_t> c2s_stream, std::span<const uint8_t> s2c_stream);

  common::Conn* conn_;  // not owned; used only by Close

  std::atomic<uint64_t> read_seq_{0};   // last accepted client record number / frame counter
  std::atomic<uint64_t> write_seq_{0};  // last used server record number / frame counter

  // Cipher contexts, keyed until Close (then cleared).
  std::mutex seal_mu_;                 // guards the two sealing contexts
  crypto::AeadContext record_seal_;    // server-to-client records
  crypto::AeadContext stream_seal_;    // server-to-client stream frames
  std::mutex open_mu_;                 // guards the two opening contexts and shared_secret_
  crypto::AeadContext record_open_;    // client-to-server records
  crypto::AeadContext stream_open_;    // client-to-server stream frames
  common::SecretBytes shared_secret_;  // empty, or the last exchange's input secret

  std::atomic<int64_t> padding_size_;      // 0 = legacy frames; set before the shell runs
  std::atomic<int64_t> last_activity_ns_;  // Unix nanoseconds of the last activity
  const std::shared_ptr<const settings::Settings> settings_;  // never null
  mutable std::mutex mode_mu_;                                // guards protocol_mode_
  std::string protocol_mode_;

  // rekeyMutex: Close and the rekey bookkeeping.
  mutable std::mutex rekey_mu_;
  bool rekey_in_progress_ = false;  // an exchange runs on the reader's thread
  const uint64_t rekey_after_bytes_;
  const uint64_t rekey_after_messages_;
  const std::chrono::seconds rekey_after_time_;
  uint64_t bytes_since_rekey_ = 0;
  uint64_t messages_since_rekey_ = 0;
  std::chrono::steady_clock::time_point last_rekey_time_;
  std::atomic<int64_t> rekey_reply_timeout_ns_;  // bound on the wait for the ciphertext

  std::mutex mu_;        // serialises Encrypt and Decrypt (record numbers)
  std::mutex write_mu_;  // one writer at a time: a whole write call; guards wbuf_
  Bytes wbuf_;           // the frames of one socket write, reused
  std::mutex recv_mu_;   // one reader at a time; guards rbuf_, rbegin_, rend_
  Bytes rbuf_;           // receive buffer; [rbegin_, rend_) not consumed yet
  size_t rbegin_ = 0;
  size_t rend_ = 0;

  std::atomic<bool> closed_{false};  // Close has run
};

// Builds a session from the two direction keys (32 bytes each; copied, the
// caller wipes its own copies). The protocol mode starts as
// encryption.protocol_version and the rekey thresholds come from
// session_rekey. `settings` must not be null.
common::Result<std::shared_ptr<EncryptedSession>> NewWithKeys(
    common::Conn& conn, std::span<const uint8_t> client_to_server_key,
    std::span<const uint8_t> server_to_client_key, int64_t padding_size,
    std::shared_ptr<const settings::Settings> settings);

}  // namespace session
