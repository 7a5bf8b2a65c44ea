#include "session/encrypted_session.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <optional>

#include "common/gofmt.h"
#include "common/log.h"
#include "crypto/crypto.h"
#include "crypto/kyber.h"
#include "session/rekey.h"
#include "session/wire.h"

namespace session {
namespace {

using common::Fail;
using common::FailWrap;

constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;
// The receive buffer: a socket read is never offered less room than this
// (whatever arrives stays buffered for the next frames), so the unread tail
// moves to the front only when less is left.
constexpr size_t kReadRoom = 65536;
// Frames of one write call are gathered up to about this many bytes per
// socket write.
constexpr size_t kWriteBatch = 262144;

constexpr const char* kBadKeyLength = "chacha20poly1305: bad key length";
constexpr const char* kRecordAuthFailure = "chacha20poly1305: message authentication failed";
constexpr const char* kStreamAuthFailure = "decryption failed";

// 4 zero bytes, then the counter in little-endian order.
std::array<uint8_t, 12> MakeNonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

// Takes the next number of a direction. Refuses to wrap: a counter that
// came back to 0 would reuse a nonce under the same key.
common::Result<uint64_t> NextCounter(std::atomic<uint64_t>& counter) {
  uint64_t v = counter.load();
  do {
    if (v == std::numeric_limits<uint64_t>::max()) return Fail("sequence numbers exhausted");
  } while (!counter.compare_exchange_weak(v, v + 1));
  return v + 1;
}

// Makes room for n more bytes at offset `used` of a reusable buffer; it
// only grows, so a steady stream of writes allocates nothing.
uint8_t* Reserve(Bytes& buf, size_t used, size_t n) {
  if (buf.size() < used + n) buf.resize(used + n);
  return buf.data() + used;
}

void PutBE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

bool IsTimeout(const common::Error& e) { return e.Code() == common::ErrorCode::kTimeout; }
bool IsEndOfStream(const common::Error& e) { return e.Code() == common::ErrorCode::kEndOfStream; }

// Brings the connection's read deadline forward to now + bound for the
// life of the object (a sooner deadline stays), then puts the old one back
// unless another thread has moved it meanwhile (a wake-up must stand).
class BoundedReadDeadline {
 public:
  BoundedReadDeadline(common::Conn& conn, std::chrono::nanoseconds bound) : conn_(conn) {
    const common::Deadline limit = std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<common::Deadline::duration>(bound);
    do {
      saved_ = conn_.ReadDeadline();
      mine_ = saved_ && *saved_ < limit ? *saved_ : limit;
    } while (!conn_.ReplaceReadDeadline(saved_, mine_));
  }
  ~BoundedReadDeadline() { conn_.ReplaceReadDeadline(mine_, saved_); }
  BoundedReadDeadline(const BoundedReadDeadline&) = delete;
  BoundedReadDeadline& operator=(const BoundedReadDeadline&) = delete;

 private:
  common::Conn& conn_;
  std::optional<common::Deadline> saved_;  // the caller's deadline
  common::Deadline mine_{};                // the one set here
};

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool IsValidPaddingSize(int64_t size) {
  return size == 0 || (size >= kMinPaddingSize && size <= kMaxPaddingSize);
}

common::Result<std::shared_ptr<EncryptedSession>> NewWithKeys(
    common::Conn& conn, std::span<const uint8_t> client_to_server_key,
    std::span<const uint8_t> server_to_client_key, int64_t padding_size,
    std::shared_ptr<const settings::Settings> settings) {
  if (client_to_server_key.size() != kKeySize) {
    return FailWrap("failed to create client AEAD", common::Error(kBadKeyLength));
  }
  if (server_to_client_key.size() != kKeySize) {
    return FailWrap("failed to create server AEAD", common::Error(kBadKeyLength));
  }
  if (!settings) return Fail("missing settings");
  if (!IsValidPaddingSize(padding_size)) {
    return Fail(common::Sprintf("invalid padding size: %" PRId64, padding_size));
  }
  return std::shared_ptr<EncryptedSession>(new EncryptedSession(
      conn, client_to_server_key, server_to_client_key, padding_size, std::move(settings)));
}

EncryptedSession::EncryptedSession(common::Conn& conn, std::span<const uint8_t> c2s,
                                   std::span<const uint8_t> s2c, int64_t padding_size,
                                   std::shared_ptr<const settings::Settings> settings)
    : conn_(&conn),
      padding_size_(padding_size),
      last_activity_ns_(NowUnixNanos()),
      settings_(std::move(settings)),
      protocol_mode_(settings_->encryption.protocol_version),
      rekey_after_bytes_(settings_->session_rekey.bytes_threshold),
      rekey_after_messages_(settings_->session_rekey.messages_threshold),
      rekey_after_time_(std::max<int64_t>(0, settings_->session_rekey.time_threshold_seconds)),
      last_rekey_time_(std::chrono::steady_clock::now()),
      rekey_reply_timeout_ns_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(kRekeyReplyTimeout).count()) {
  std::scoped_lock keys(seal_mu_, open_mu_);
  setKeysLocked(c2s, s2c, c2s, s2c);
}

void EncryptedSession::setKeysLocked(std::span<const uint8_t> c2s_record,
                                     std::span<const uint8_t> s2c_record,
                                     std::span<const uint8_t> c2s_stream,
                                     std::span<const uint8_t> s2c_stream) {
  for (auto* ctx : {&record_seal_, &stream_seal_, &record_open_, &stream_open_}) ctx->Clear();
  (void)record_seal_.SetKey(s2c_record);
  (void)stream_seal_.SetKey(s2c_stream);
  (void)record_open_.SetKey(c2s_record);
  (void)stream_open_.SetKey(c2s_stream);
  read_seq_.store(0);
  write_seq_.store(0);
}

EncryptedSession::~EncryptedSession() = default;

// --- Message records ---

common::Result<Bytes> EncryptedSession::Encrypt(std::span<const uint8_t> message) {
  // The peer refuses records longer than kMaxRecordLength; never build one.
  if (message.size() > kMaxRecordLength - 8 - kTagSize) {
    return Fail(common::Sprintf("message too long: %zu bytes", message.size()));
  }
  std::lock_guard lk(mu_);
  std::lock_guard keys(seal_mu_);
  if (!record_seal_.HasKey()) return Fail(kBadKeyLength);
  auto seq = NextCounter(write_seq_);
  if (!seq) return Fail(seq.error());

  Bytes record;
  record.reserve(12 + message.size() + kTagSize);
  PutU32(record, static_cast<uint32_t>(8 + message.size() + kTagSize));
  PutU64(record, *seq);
  record.resize(12 + message.size() + kTagSize);
  auto sealed = record_seal_.Seal(MakeNonce(*seq), std::span(record).subspan(4, 8), message,
                                  std::span(record).subspan(12));
  if (!sealed) return Fail(sealed.error());
  return record;
}

bool ClientRecordOpens(std::span<const uint8_t> client_to_server_key,
                       std::span<const uint8_t> record) {
  WireReader reader(record);
  uint32_t length = 0;
  uint64_t seq = 0;
  std::span<const uint8_t> body;
  if (!reader.ReadU32(length) || length < kMinRecordLength + kTagSize ||
      length > kMaxRecordLength || reader.Remaining() != length) {
    return false;
  }
  reader.ReadBytes(length, body);
  WireReader(body).ReadU64(seq);
  if (seq == 0) return false;
  return crypto::ChaCha20Poly1305Open(client_to_server_key, MakeNonce(seq), body.subspan(8),
                                      body.first(8))
      .has_value();
}

common::Result<Bytes> EncryptedSession::Decrypt(std::span<const uint8_t> body) {
  std::lock_guard lk(mu_);
  if (body.size() < 8) {
    return Fail(
        common::Sprintf("encrypted data too short: got %zu bytes, need at least 8", body.size()));
  }
  WireReader reader(body);
  uint64_t seq = 0;
  reader.ReadU64(seq);
  const uint64_t last = read_seq_.load();
  if (seq <= last) {
    return Fail(
        common::Sprintf("replay attack detected: got %" PRIu64 ", expected > %" PRIu64, seq, last));
  }
  common::Result<Bytes> opened = [&]() -> common::Result<Bytes> {
    std::lock_guard keys(open_mu_);
    if (!record_open_.HasKey()) return Fail(kBadKeyLength);
    auto sealed = reader.Rest();
    if (sealed.size() < kTagSize) return Fail(kRecordAuthFailure);
    Bytes out(sealed.size() - kTagSize);
    if (!record_open_.Open(MakeNonce(seq), body.first(8), sealed, out)) {
      return Fail(kRecordAuthFailure);
    }
    return out;
  }();
  if (!opened) {
    return FailWrap(common::Sprintf("decryption failed (seq=%" PRIu64 ")", seq), opened.error());
  }
  read_seq_.store(seq);
  return opened;
}

common::Result<Bytes> EncryptedSession::ReadEncrypted(common::Conn& conn) {
  std::lock_guard lk(recv_mu_);
  return readEncryptedLocked(conn);
}

common::Result<Bytes> EncryptedSession::readEncryptedLocked(common::Conn& conn) {
  if (auto s = fill(conn, 4); !s) return FailWrap("failed to read message length", s.error());
  uint32_t length = 0;
  WireReader(unread()).ReadU32(length);
  if (length < kMinRecordLength || length > kMaxRecordLength) {
    consume(4);
    return Fail(common::Sprintf("invalid payload length: %" PRIu32 " bytes", length));
  }
  if (auto s = fill(conn, 4 + size_t{length}); !s) {
    return FailWrap(common::Sprintf("failed to read payload of length %" PRIu32, length),
                    s.error());
  }
  RecordActivity();
  auto message = Decrypt(unread().subspan(4, length));
  consume(4 + size_t{length});
  return message;
}

common::Status EncryptedSession::WriteEncrypted(common::Conn& conn,
                                                std::span<const uint8_t> message) {
  std::lock_guard lk(write_mu_);
  return writeEncryptedLocked(conn, message);
}

common::Status EncryptedSession::writeEncryptedLocked(common::Conn& conn,
                                                      std::span<const uint8_t> message) {
  static constexpr uint8_t kSpace[] = {0x20};
  // Every record carries at least one plaintext byte.
  if (message.empty()) message = kSpace;
  auto record = Encrypt(message);
  if (!record) return Fail(record.error());
  auto written = conn.Write(*record);
  RecordActivity();
  return written;
}

common::Status EncryptedSession::WriteEncrypted(common::Conn& conn, std::string_view message) {
  return WriteEncrypted(
      conn,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

// --- Receive buffer ---

common::Status EncryptedSession::fill(common::Conn& conn, size_t need) {
  while (buffered() < need) {
    if (buffered() == 0) rbegin_ = rend_ = 0;
    if (rbuf_.size() - rend_ < kReadRoom || rbuf_.size() - rbegin_ < need) {
      // The unread tail is less than one frame or record: move it to the
      // front, so reads keep their room without erasing per frame.
      const size_t have = buffered();
      if (have > 0 && rbegin_ > 0) std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, have);
      rbegin_ = 0;
      rend_ = have;
      const size_t want = std::max(need, have + kReadRoom);
      if (rbuf_.size() < want) rbuf_.resize(want);
    }
    auto got = conn.Read(std::span<uint8_t>(rbuf_).subspan(rend_));
    if (!got) return Fail(got.error());
    rend_ += *got;
  }
  return {};
}

void EncryptedSession::consume(size_t n) {
  n = std::min(n, buffered());
  common::SecureWipe(rbuf_.data() + rbegin_, n);
  rbegin_ += n;
}

// --- Stream frames ---

common::Status EncryptedSession::openStreamInPlace(std::span<uint8_t> sealed) {
  std::lock_guard keys(open_mu_);
  if (!stream_open_.HasKey()) return Fail(kBadKeyLength);
  auto counter = NextCounter(read_seq_);
  if (!counter) return Fail(counter.error());
  if (sealed.size() < kTagSize) return Fail(kStreamAuthFailure);
  if (!stream_open_.Open(MakeNonce(*counter), {}, sealed, sealed.first(sealed.size() - kTagSize))) {
    return Fail(kStreamAuthFailure);
  }
  return {};
}

common::Result<size_t> EncryptedSession::ReadStream(common::Conn& conn, std::span<uint8_t> buf) {
  RecordActivity();
  shouldRekey();  // bookkeeping only: no exchange is started from here
  const int64_t padding = padding_size_.load();
  if (!IsValidPaddingSize(padding)) {
    return Fail(common::Sprintf("invalid padding size: %" PRId64, padding));
  }
  common::Result<size_t> got = [&] {
    std::lock_guard lk(recv_mu_);
    return padding == 0 ? readStreamLegacy(conn, buf)
                        : readStreamPadded(conn, buf, static_cast<size_t>(padding));
  }();
  if (got && *got > 0) updateRekeyCounters(*got, false);
  return got;
}

common::Result<size_t> EncryptedSession::WriteStream(common::Conn& conn,
                                                     std::span<const uint8_t> data) {
  RecordActivity();
  shouldRekey();
  const int64_t padding = padding_size_.load();
  if (!IsValidPaddingSize(padding)) {
    return Fail(common::Sprintf("invalid padding size: %" PRId64, padding));
  }
  auto sent = padding == 0 ? writeStreamLegacy(conn, data)
                           : writeStreamPadded(conn, data, static_cast<size_t>(padding));
  if (sent && *sent > 0) updateRekeyCounters(*sent, true);
  return sent;
}

common::Result<size_t> EncryptedSession::readStreamLegacy(common::Conn& conn,
                                                          std::span<uint8_t> buf) {
  if (auto s = fill(conn, 2); !s) {
    // Time-outs and the end of stream reach the caller as the connection
    // reported them, so idle handling can tell them from broken streams.
    if (IsTimeout(s.error()) || IsEndOfStream(s.error())) return Fail(s.error());
    return FailWrap("failed to read length", s.error());
  }
  uint16_t sealed_len = 0;
  WireReader(unread()).ReadU16(sealed_len);
  if (auto s = fill(conn, 2 + size_t{sealed_len}); !s) {
    if (IsTimeout(s.error())) return Fail(s.error());
    // The length has arrived, so the stream ended inside a frame: that is a
    // broken stream, not the peer's orderly end.
    if (IsEndOfStream(s.error())) {
      return FailWrap("failed to read ciphertext", common::Error("unexpected EOF"));
    }
    return FailWrap("failed to read ciphertext", s.error());
  }
  auto sealed = unread().subspan(2, sealed_len);
  if (auto s = openStreamInPlace(sealed); !s) {
    consume(2 + size_t{sealed_len});
    return FailWrap("decryption failed", s.error());
  }
  // Data beyond the caller's buffer is dropped: one call returns one frame.
  const size_t n = std::min(sealed.size() - kTagSize, buf.size());
  std::memcpy(buf.data(), sealed.data(), n);
  consume(2 + size_t{sealed_len});  // wipes the plaintext too
  return n;
}

common::Result<size_t> EncryptedSession::readStreamPadded(common::Conn& conn,
                                                          std::span<uint8_t> buf, size_t p) {
  const size_t frame_len = p + kTagSize;
  std::span<uint8_t> frame;
  for (;;) {
    if (auto s = fill(conn, frame_len); !s) {
      if (IsTimeout(s.error()) || IsEndOfStream(s.error())) return Fail(s.error());
      return FailWrap("failed to read fixed-size chunk", s.error());
    }
    frame = unread().first(frame_len);
    auto opened = openStreamInPlace(frame);
    if (opened) break;
    consume(frame_len);
    // A frame that fails as an AEAD tag failure would announce a rekey
    // message. The stream opener reports its failures as "decryption
    // failed", so this entry is never taken.
    if (opened.error().Text().find("message authentication failed") != std::string::npos &&
        possibleRekeyLocked(conn)) {
      continue;
    }
    return FailWrap("decryption failed", opened.error());
  }
  WireReader reader(frame.first(p));
  uint16_t count = 0;
  reader.ReadU16(count);
  if (count > p - 2) {
    consume(frame_len);
    return Fail(common::Sprintf("invalid payload length: %u", unsigned{count}));
  }
  std::span<const uint8_t> data;
  reader.ReadBytes(count, data);
  const size_t n = std::min(data.size(), buf.size());
  std::memcpy(buf.data(), data.data(), n);
  consume(frame_len);  // wipes the plaintext too
  return n;
}

common::Result<size_t> EncryptedSession::writeStreamLegacy(common::Conn& conn,
                                                           std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  std::lock_guard lk(write_mu_);
  size_t done = 0;
  while (done < data.size()) {
    // Seal a batch of frames into the write buffer, then send it at once:
    // the length and its sealed bytes always leave in the same write, so
    // nothing can come between them.
    size_t used = 0;
    {
      std::lock_guard keys(seal_mu_);
      while (done < data.size() && used < kWriteBatch) {
        if (!stream_seal_.HasKey()) {
          return FailWrap("encryption failed", common::Error(kBadKeyLength));
        }
        const size_t n = std::min(kMaxLegacyFrameData, data.size() - done);
        auto counter = NextCounter(write_seq_);
        if (!counter) return FailWrap("encryption failed", counter.error());
        uint8_t* frame = Reserve(wbuf_, used, 2 + n + kTagSize);
        PutBE16(frame, n + kTagSize);
        if (auto s = stream_seal_.Seal(MakeNonce(*counter), {}, data.subspan(done, n),
                                       std::span(frame + 2, n + kTagSize));
            !s) {
          return FailWrap("encryption failed", s.error());
        }
        used += 2 + n + kTagSize;
        done += n;
      }
    }
    if (auto s = conn.Write(std::span(wbuf_).first(used)); !s) {
      return FailWrap("failed to write ciphertext", s.error());
    }
  }
  return done;
}

common::Result<size_t> EncryptedSession::writeStreamPadded(common::Conn& conn,
                                                           std::span<const uint8_t> data,
                                                           size_t p) {
  if (data.empty()) return 0;
  std::lock_guard lk(write_mu_);
  const size_t capacity = p - 2;
  size_t done = 0;
  while (done < data.size()) {
    // Each frame's plaintext (count, data, random fill) is built where its
    // sealed form goes and sealed in place; whole frames only, several per
    // write: fewer system calls, and no small trailing segment for Nagle's
    // algorithm to hold back.
    size_t used = 0;
    common::Status status;
    {
      std::lock_guard keys(seal_mu_);
      while (done < data.size() && used < kWriteBatch) {
        if (!stream_seal_.HasKey()) {
          status = FailWrap("encryption failed", common::Error(kBadKeyLength));
          break;
        }
        const size_t n = std::min(capacity, data.size() - done);
        uint8_t* frame = Reserve(wbuf_, used, p + kTagSize);
        PutBE16(frame, n);
        std::memcpy(frame + 2, data.data() + done, n);
        if (n < capacity) {
          if (auto s = crypto::RandomBytes(std::span(frame + 2 + n, capacity - n)); !s) {
            status = FailWrap("padding generation failed", s.error());
            break;
          }
        }
        auto counter = NextCounter(write_seq_);
        if (!counter) {
          status = FailWrap("encryption failed", counter.error());
          break;
        }
        if (auto s = stream_seal_.Seal(MakeNonce(*counter), {}, std::span(frame, p),
                                       std::span(frame, p + kTagSize));
            !s) {
          status = FailWrap("encryption failed", s.error());
          break;
        }
        used += p + kTagSize;
        done += n;
      }
    }
    if (!status) {
      // Plaintext of the frame that failed must not stay in the buffer.
      common::SecureWipe(wbuf_.data(), std::min(wbuf_.size(), used + p + kTagSize));
      return common::Fail(status.error());
    }
    if (auto s = conn.Write(std::span(wbuf_).first(used)); !s) {
      return FailWrap("write failed", s.error());
    }
  }
  return done;
}

// --- Handshake state ---

void EncryptedSession::SetProtocolMode(std::string mode) {
  std::lock_guard lk(mode_mu_);
  protocol_mode_ = std::move(mode);
}

std::string EncryptedSession::GetProtocolMode() const {
  std::lock_guard lk(mode_mu_);
  return protocol_mode_;
}

void EncryptedSession::SetPaddingSize(int64_t size) { padding_size_.store(size); }

void EncryptedSession::RecordActivity() { last_activity_ns_.store(NowUnixNanos()); }

std::chrono::system_clock::time_point EncryptedSession::LastActivity() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(last_activity_ns_.load())));
}

// --- Close ---

void EncryptedSession::Close() {
  {
    std::lock_guard lk(rekey_mu_);
    if (!closed_.exchange(true)) {
      std::scoped_lock keys(seal_mu_, open_mu_);
      record_seal_.Clear();
      stream_seal_.Clear();
      record_open_.Clear();
      stream_open_.Clear();
      shared_secret_.Clear();
    }
  }
  // Wakes a reader or writer blocked on the socket; the descriptor is
  // closed by the Conn's owner once no call is inside it.
  conn_->Shutdown();
}

// --- Rekey bookkeeping ---

bool EncryptedSession::shouldRekey() {
  if (!settings_->session_rekey.enabled) return false;
  std::lock_guard lk(rekey_mu_);
  if (rekey_in_progress_) return false;
  return std::chrono::steady_clock::now() - last_rekey_time_ >= rekey_after_time_ ||
         bytes_since_rekey_ >= rekey_after_bytes_ || messages_since_rekey_ >= rekey_after_messages_;
}

void EncryptedSession::updateRekeyCounters(uint64_t n, bool /*outbound*/) {
  std::lock_guard lk(rekey_mu_);
  bytes_since_rekey_ += n;
  messages_since_rekey_ += 1;
}

uint64_t EncryptedSession::BytesSinceRekey() const {
  std::lock_guard lk(rekey_mu_);
  return bytes_since_rekey_;
}

uint64_t EncryptedSession::MessagesSinceRekey() const {
  std::lock_guard lk(rekey_mu_);
  return messages_since_rekey_;
}

// --- Rekey exchange ---

bool EncryptedSession::handlePossibleRekeyMessage(common::Conn& conn,
                                                  std::span<const uint8_t> /*frame*/) {
  std::lock_guard lk(recv_mu_);
  return possibleRekeyLocked(conn);
}

common::Status EncryptedSession::handleRekeyRequest(common::Conn& conn,
                                                    std::span<const uint8_t> message) {
  std::lock_guard lk(recv_mu_);
  return rekeyRequestLocked(conn, message);
}

void EncryptedSession::SetRekeyReplyTimeout(std::chrono::nanoseconds bound) {
  rekey_reply_timeout_ns_.store(bound.count());
}

bool EncryptedSession::possibleRekeyLocked(common::Conn& conn) {
  auto message = readEncryptedLocked(conn);
  if (message && !message->empty() && (*message)[0] >= kRekeyRequestType &&
      (*message)[0] <= kRekeyCiphertextType) {
    if (auto s = rekeyRequestLocked(conn, *message); !s) {
      common::Logf("[REKEY] Session key rotation failed: %s", s.error().Text().c_str());
    }
  }
  return true;
}

common::Status EncryptedSession::rekeyRequestLocked(common::Conn& conn,
                                                    std::span<const uint8_t> message) {
  common::Log("[REKEY] Processing client rekey request");
  auto request = ParseRekeyRequest(message);
  if (!request) return Fail(request.error());
  {
    std::lock_guard lk(rekey_mu_);
    rekey_in_progress_ = true;
  }
  // Whatever happens below, the exchange is over when this returns.
  struct InProgress {
    EncryptedSession* self;
    ~InProgress() {
      std::lock_guard lk(self->rekey_mu_);
      self->rekey_in_progress_ = false;
    }
  } in_progress{this};

  // From here until the new keys are in place no other writer may send: no
  // stream frame follows the request, and the client takes everything after
  // the response as new-key traffic.
  std::lock_guard writer(write_mu_);

  common::SecretBytes x25519_private(32);
  if (auto s = crypto::RandomBytes(x25519_private.span()); !s) {
    return FailWrap("failed to generate X25519 keys", s.error());
  }
  auto x25519_public = crypto::X25519PublicKey(x25519_private);
  if (!x25519_public) return FailWrap("failed to generate X25519 keys", x25519_public.error());
  auto kyber = crypto::Kyber1024GenerateKey();
  if (!kyber) return FailWrap("failed to generate Kyber keys", kyber.error());

  const Bytes response = EncodeRekeyResponse(*x25519_public, kyber->public_key);
  if (auto s = writeEncryptedLocked(conn, response); !s) {
    return FailWrap("failed to send rekey response", s.error());
  }

  auto x25519_secret = crypto::X25519(x25519_private, request->x25519_public);
  if (!x25519_secret) return FailWrap("X25519 key agreement failed", x25519_secret.error());
  common::SecretBytes x25519_shared(*x25519_secret);
  common::SecureWipe(x25519_secret->data(), x25519_secret->size());
  // The client's own Kyber key is checked but has no part in the secret:
  // only the client's encapsulation to the server's key is known to both.
  if (auto s = crypto::Kyber1024CheckPublicKey(request->kyber_public); !s) {
    return FailWrap("failed to unmarshal client Kyber key", s.error());
  }

  auto reply = [&] {
    BoundedReadDeadline bounded(conn, std::chrono::nanoseconds(rekey_reply_timeout_ns_.load()));
    return readEncryptedLocked(conn);
  }();
  if (!reply) return FailWrap("failed to read client ciphertext", reply.error());
  auto ciphertext = ParseRekeyCiphertext(*reply);
  if (!ciphertext) return Fail(ciphertext.error());
  auto kyber_shared = crypto::Kyber1024Decapsulate(kyber->secret_key, *ciphertext);
  if (!kyber_shared) return FailWrap("Kyber decapsulation failed", kyber_shared.error());

  common::SecretBytes salt;
  {
    std::lock_guard keys(open_mu_);
    salt = shared_secret_;
  }
  auto derived = DeriveRekeyKeys(x25519_shared, *kyber_shared, salt);
  if (!derived) return FailWrap("key derivation failed", derived.error());

  {
    std::lock_guard lk(rekey_mu_);
    if (closed_.load()) return Fail("session closed during rekey");
    std::scoped_lock keys(seal_mu_, open_mu_);
    setKeysLocked(derived->client_to_server_record, derived->server_to_client_record,
                  derived->client_to_server_stream, derived->server_to_client_stream);
    shared_secret_ = std::move(derived->input_secret);
    bytes_since_rekey_ = 0;
    messages_since_rekey_ = 0;
    last_rekey_time_ = std::chrono::steady_clock::now();
    rekey_in_progress_ = false;
  }
  common::Log("[REKEY] Session key rotation complete");
  return {};
}

}  // namespace session
