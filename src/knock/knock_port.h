// The knock port's line protocol: serves one accepted knock connection.
//
// The client sends "USER:<name>", "USER-INDEX:<1..999>", optionally
// "SHELL:<name>" and its twelve knock values, one per line in any order (the
// values keep their relative order), then half-closes. The server answers
// with exactly "Authorization successful\n" or "Authorization failed\n" and
// closes. One read deadline covers the whole request; a request is capped in
// lines and bytes, and malformed lines fail it at once. A successful knock
// admits the client's IP in the AdmissionTable before the reply is written,
// so a client that connects to the main port right after reading the reply
// always finds its record.
//
// Knock values never reach the log: received lines are logged by kind and
// length only.
//
// Thread safety: one call per connection; any number of connections may be
// served at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/conn.h"
#include "knock/admission.h"
#include "knock/knock_logger.h"
#include "knock/port_knocker.h"

namespace knock {

inline constexpr std::string_view kKnockSuccessReply = "Authorization successful\n";
inline constexpr std::string_view kKnockFailureReply = "Authorization failed\n";

struct KnockPortOptions {
  // Read window from the start of the call (the accept) to the end of input.
  std::chrono::nanoseconds read_window = std::chrono::seconds(10);
  // A valid request needs at most 15 lines of well under 1 KiB in all.
  // Blank lines count toward the bytes only.
  size_t max_request_bytes = 8192;
  size_t max_lines = 32;
};

// Reads one knock request from conn, has knocker verify it (auditing through
// audit when not null), records an admission on success, writes the reply
// and closes conn.
void HandleKnockConnection(common::Conn& conn, PortKnocker& knocker, AdmissionTable& admissions,
                           KnockLogger* audit, const KnockPortOptions& options = {});

}  // namespace knock
