/*
 * Wraps an EncryptedSession as a StreamSession: each read or write goes straight to the wrapped
 * session, and a call that moved bytes adds its count to the caller-owned atomic for its
 * direction. The protocol mode is copied once at construction, so later mode changes on the
 * session are not seen here.
 */
#include "session/byte_counting_session.h"

#include <utility>

namespace session {

ByteCountingSession::ByteCountingSession(std::shared_ptr<EncryptedSession> session,
                                         std::atomic<uint64_t>& bytes_in,
                                         std::atomic<uint64_t>& bytes_out)
    : session_(std::move(session)),
      bytes_in_(bytes_in),
      bytes_out_(bytes_out),
      protocol_mode_(session_->GetProtocolMode()) {}

common::Result<size_t> ByteCountingSession::ReadStream(common::Conn& conn, std::span<uint8_t> buf) {
  auto got = session_->ReadStream(conn, buf);
  if (got && *got > 0) bytes_in_.fetch_add(*got);
  return got;
}

common::Result<size_t> ByteCountingSession::WriteStream(common::Conn& conn,
                                                        std::span<const uint8_t> data) {
  auto sent = session_->WriteStream(conn, data);
  if (sent && *sent > 0) bytes_out_.fetch_add(*sent);
  return sent;
}

std::unique_ptr<ByteCountingSession> NewByteCountingSession(
    std::shared_ptr<EncryptedSession> session, std::atomic<uint64_t>& bytes_in,
    std::atomic<uint64_t>& bytes_out) {
  return std::make_unique<ByteCountingSession>(std::move(session), bytes_in, bytes_out);
}

}  // namespace session
