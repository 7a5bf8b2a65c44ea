// The stream handed to the shells: forwards every call to the encrypted
// session and counts the data bytes moved in each direction for the audit
// record of the session's end.
//
// The two counters belong to the shell start, which reads them after the
// shell has returned; they must outlive the wrapper. Counting uses atomic
// additions, so the wrapper may be used from as many threads as the
// encrypted session itself allows (any number of writers, one reader).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "session/encrypted_session.h"
#include "session/stream.h"

namespace session {

class ByteCountingSession : public StreamSession {
 public:
  ByteCountingSession(std::shared_ptr<EncryptedSession> session, std::atomic<uint64_t>& bytes_in,
                      std::atomic<uint64_t>& bytes_out);

  // Counts only calls that succeeded with a count above 0.
  common::Result<size_t> ReadStream(common::Conn& conn, std::span<uint8_t> buf) override;
  common::Result<size_t> WriteStream(common::Conn& conn, std::span<const uint8_t> data) override;

  // The session's protocol mode as it was when the wrapper was built.
  std::string GetProtocolMode() const { return protocol_mode_; }
  std::optional<std::string> ProtocolMode() const override { return protocol_mode_; }

 private:
  std::shared_ptr<EncryptedSession> session_;  // never null
  std::atomic<uint64_t>& bytes_in_;            // data bytes received from the client
  std::atomic<uint64_t>& bytes_out_;           // data bytes sent to the client
  const std::string protocol_mode_;            // fixed at construction
};

// Builds the wrapper; `session` must not be null.
std::unique_ptr<ByteCountingSession> NewByteCountingSession(
    std::shared_ptr<EncryptedSession> session, std::atomic<uint64_t>& bytes_in,
    std::atomic<uint64_t>& bytes_out);

}  // namespace session
