#include "session/encrypted_session.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <limits>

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
// How much one socket read asks for beyond what the current frame needs;
// whatever arrives stays buffered for the next frame.
constexpr size_t kReadChunk = 16384;
// Frames of one write call are gathered up to about this many bytes per
// socket write.
constexpr size_t kWriteBatch = 65536;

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

common::Result<Bytes> SealWithKey(const common::SecretBytes& key, uint64_t counter,
                                  std::span<const uint8_t> plaintext,
                                  std::span<const uint8_t> aad) {
  if (key.size() != kKeySize) return Fail(kBadKeyLength);
  auto nonce = MakeNonce(counter);
  return crypto::ChaCha20Poly1305Seal(key.span(), nonce, plaintext, aad);
}

common::Result<Bytes> OpenWithKey(const common::SecretBytes& key, uint64_t counter,
                                  std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
                                  const char* auth_failure_text) {
  if (key.size() != kKeySize) return Fail(kBadKeyLength);
  if (sealed.size() < kTagSize) return Fail(auth_failure_text);
  auto nonce = MakeNonce(counter);
  auto opened = crypto::ChaCha20Poly1305Open(key.span(), nonce, sealed, aad);
  if (!opened) return Fail(auth_failure_text);
  return opened;
}

bool IsTimeout(const common::Error& e) { return e.Code() == common::ErrorCode::kTimeout; }
bool IsEndOfStream(const common::Error& e) { return e.Code() == common::ErrorCode::kEndOfStream; }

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
      last_rekey_time_(std::chrono::steady_clock::now()) {
  std::unique_lock keys(key_mu_);
  setKeysLocked(c2s, s2c, c2s, s2c);
}

void EncryptedSession::setKeysLocked(std::span<const uint8_t> c2s_record,
                                     std::span<const uint8_t> s2c_record,
                                     std::span<const uint8_t> c2s_stream,
                                     std::span<const uint8_t> s2c_stream) {
  record_c2s_key_ = common::SecretBytes(c2s_record);
  record_s2c_key_ = common::SecretBytes(s2c_record);
  client_to_server_key_ = common::SecretBytes(c2s_stream);
  server_to_client_key_ = common::SecretBytes(s2c_stream);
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
  std::shared_lock keys(key_mu_);
  if (record_s2c_key_.size() != kKeySize) return Fail(kBadKeyLength);
  auto seq = NextCounter(write_seq_);
  if (!seq) return Fail(seq.error());

  Bytes record;
  record.reserve(12 + message.size() + kTagSize);
  PutU32(record, static_cast<uint32_t>(8 + message.size() + kTagSize));
  PutU64(record, *seq);
  auto sealed = SealWithKey(record_s2c_key_, *seq, message, std::span(record).subspan(4, 8));
  if (!sealed) return Fail(sealed.error());
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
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
    std::shared_lock keys(key_mu_);
    return OpenWithKey(record_c2s_key_, seq, reader.Rest(), body.first(8), kRecordAuthFailure);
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
  WireReader(rbuf_).ReadU32(length);
  if (length < kMinRecordLength || length > kMaxRecordLength) {
    consume(4);
    return Fail(common::Sprintf("invalid payload length: %" PRIu32 " bytes", length));
  }
  if (auto s = fill(conn, 4 + size_t{length}); !s) {
    return FailWrap(common::Sprintf("failed to read payload of length %" PRIu32, length),
                    s.error());
  }
  RecordActivity();
  auto message = Decrypt(std::span<const uint8_t>(rbuf_).subspan(4, length));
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
  while (rbuf_.size() < need) {
    const size_t have = rbuf_.size();
    const size_t want = std::max(need - have, kReadChunk);
    rbuf_.resize(have + want);
    auto got = conn.Read(std::span<uint8_t>(rbuf_).subspan(have, want));
    if (!got) {
      rbuf_.resize(have);
      return Fail(got.error());
    }
    rbuf_.resize(have + *got);
  }
  return {};
}

void EncryptedSession::consume(size_t n) {
  n = std::min(n, rbuf_.size());
  common::SecureWipe(rbuf_.data(), n);
  rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(n));
}

// --- Stream frames ---

common::Result<Bytes> EncryptedSession::encryptStream(std::span<const uint8_t> plaintext) {
  std::shared_lock keys(key_mu_);
  if (server_to_client_key_.size() != kKeySize) return Fail(kBadKeyLength);
  auto counter = NextCounter(write_seq_);
  if (!counter) return Fail(counter.error());
  return SealWithKey(server_to_client_key_, *counter, plaintext, {});
}

common::Result<Bytes> EncryptedSession::decryptStream(std::span<const uint8_t> sealed) {
  std::shared_lock keys(key_mu_);
  if (client_to_server_key_.size() != kKeySize) return Fail(kBadKeyLength);
  auto counter = NextCounter(read_seq_);
  if (!counter) return Fail(counter.error());
  return OpenWithKey(client_to_server_key_, *counter, sealed, {}, kStreamAuthFailure);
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
  WireReader(rbuf_).ReadU16(sealed_len);
  if (auto s = fill(conn, 2 + size_t{sealed_len}); !s) {
    if (IsTimeout(s.error())) return Fail(s.error());
    // The length has arrived, so the stream ended inside a frame: that is a
    // broken stream, not the peer's orderly end.
    if (IsEndOfStream(s.error())) {
      return FailWrap("failed to read ciphertext", common::Error("unexpected EOF"));
    }
    return FailWrap("failed to read ciphertext", s.error());
  }
  auto plain = decryptStream(std::span<const uint8_t>(rbuf_).subspan(2, sealed_len));
  consume(2 + size_t{sealed_len});
  if (!plain) return FailWrap("decryption failed", plain.error());
  // Data beyond the caller's buffer is dropped: one call returns one frame.
  const size_t n = std::min(plain->size(), buf.size());
  std::memcpy(buf.data(), plain->data(), n);
  common::SecureWipe(*plain);
  return n;
}

common::Result<size_t> EncryptedSession::readStreamPadded(common::Conn& conn,
                                                          std::span<uint8_t> buf, size_t p) {
  const size_t frame_len = p + kTagSize;
  common::Result<Bytes> plain;
  for (;;) {
    if (auto s = fill(conn, frame_len); !s) {
      if (IsTimeout(s.error()) || IsEndOfStream(s.error())) return Fail(s.error());
      return FailWrap("failed to read fixed-size chunk", s.error());
    }
    plain = decryptStream(std::span<const uint8_t>(rbuf_).first(frame_len));
    consume(frame_len);
    // A frame that fails as an AEAD tag failure would announce a rekey
    // message. The stream opener reports its failures as "decryption
    // failed", so this entry is never taken.
    if (!plain && plain.error().Text().find("message authentication failed") != std::string::npos &&
        possibleRekeyLocked(conn)) {
      continue;
    }
    break;
  }
  if (!plain) return FailWrap("decryption failed", plain.error());
  if (plain->size() != p) {
    return Fail(common::Sprintf("invalid plaintext size: expected %zu, got %zu", p, plain->size()));
  }
  WireReader reader(*plain);
  uint16_t count = 0;
  reader.ReadU16(count);
  if (count > p - 2) return Fail(common::Sprintf("invalid payload length: %u", unsigned{count}));
  std::span<const uint8_t> data;
  reader.ReadBytes(count, data);
  const size_t n = std::min(data.size(), buf.size());
  std::memcpy(buf.data(), data.data(), n);
  common::SecureWipe(*plain);
  return n;
}

common::Result<size_t> EncryptedSession::writeStreamLegacy(common::Conn& conn,
                                                           std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  std::lock_guard lk(write_mu_);
  Bytes out;
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(kMaxLegacyFrameData, data.size() - done);
    auto sealed = encryptStream(data.subspan(done, n));
    if (!sealed) return FailWrap("encryption failed", sealed.error());
    // The length and its sealed bytes always leave in the same write, so
    // nothing can come between them.
    PutU16(out, static_cast<uint16_t>(sealed->size()));
    out.insert(out.end(), sealed->begin(), sealed->end());
    done += n;
    if (out.size() >= kWriteBatch || done == data.size()) {
      if (auto s = conn.Write(out); !s) return FailWrap("failed to write ciphertext", s.error());
      out.clear();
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
  Bytes plain(p);
  Bytes out;
  size_t done = 0;
  common::Status status;
  while (done < data.size()) {
    const size_t n = std::min(capacity, data.size() - done);
    plain[0] = static_cast<uint8_t>(n >> 8);
    plain[1] = static_cast<uint8_t>(n);
    std::memcpy(plain.data() + 2, data.data() + done, n);
    if (auto s = crypto::RandomBytes(std::span(plain).subspan(2 + n)); !s) {
      status = FailWrap("padding generation failed", s.error());
      break;
    }
    auto sealed = encryptStream(plain);
    if (!sealed) {
      status = FailWrap("encryption failed", sealed.error());
      break;
    }
    out.insert(out.end(), sealed->begin(), sealed->end());
    done += n;
    // Whole frames only, several per write: fewer system calls, and no
    // small trailing segment for Nagle's algorithm to hold back.
    if (out.size() >= kWriteBatch || done == data.size()) {
      if (auto s = conn.Write(out); !s) {
        status = FailWrap("write failed", s.error());
        break;
      }
      out.clear();
    }
  }
  common::SecureWipe(plain.data(), plain.size());
  if (!status) return common::Fail(status.error());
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
      std::unique_lock keys(key_mu_);
      record_s2c_key_.Clear();
      record_c2s_key_.Clear();
      server_to_client_key_.Clear();
      client_to_server_key_.Clear();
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

  common::SecretBytes x25519_private(32);
  if (auto s = crypto::RandomBytes(x25519_private.span()); !s) {
    return FailWrap("failed to generate X25519 keys", s.error());
  }
  auto x25519_public = crypto::X25519PublicKey(x25519_private);
  if (!x25519_public) return FailWrap("failed to generate X25519 keys", x25519_public.error());
  auto kyber = crypto::Kyber1024GenerateKey();
  if (!kyber) return FailWrap("failed to generate Kyber keys", kyber.error());

  // From the response on, no other writer may send until the new keys are
  // in place: the client takes everything after the response as new-key
  // traffic.
  std::lock_guard writer(write_mu_);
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

  auto reply = readEncryptedLocked(conn);
  if (!reply) return FailWrap("failed to read client ciphertext", reply.error());
  auto ciphertext = ParseRekeyCiphertext(*reply);
  if (!ciphertext) return Fail(ciphertext.error());
  auto kyber_shared = crypto::Kyber1024Decapsulate(kyber->secret_key, *ciphertext);
  if (!kyber_shared) return FailWrap("Kyber decapsulation failed", kyber_shared.error());

  common::SecretBytes salt;
  {
    std::shared_lock keys(key_mu_);
    salt = shared_secret_;
  }
  auto derived = DeriveRekeyKeys(x25519_shared, *kyber_shared, salt);
  if (!derived) return FailWrap("key derivation failed", derived.error());

  {
    std::lock_guard lk(rekey_mu_);
    if (closed_.load()) return Fail("session closed during rekey");
    std::unique_lock keys(key_mu_);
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
