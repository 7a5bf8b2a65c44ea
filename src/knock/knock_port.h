// The knock port's line protocol: reads and answers knock requests.
//
// The client sends "USER:<name>", "USER-INDEX:<1..999>", optionally
// "SHELL:<name>" and its twelve knock values, one per line in any order (the
// values keep their relative order), then half-closes. The server answers
// with exactly "Authorization successful\n" or "Authorization failed\n" and
// closes. One read window covers the whole request; a request is capped in
// lines and bytes, and malformed lines fail it at once. A successful knock
// admits the client's IP in the AdmissionTable before the reply is written,
// so a client that connects to the main port right after reading the reply
// always finds its record.
//
// KnockRequest parses the bytes of one request as they arrive, so an event
// loop can read many connections at once (knock_reader.h);
// HandleKnockConnection is the same protocol on one blocking connection.
// FinishKnock verifies a complete request and answers it.
//
// Knock values never reach the log: received lines are logged by kind and
// length only. Refusals go through a RefusalLog when one is given, so that
// one address cannot fill the disk with them, and acceptances through an
// AcceptanceLog, so that a recorded knock replayed from ever new addresses
// cannot either; a request's lines, what the verifier logs on the way to
// its decision, and the lines of its admission are held back until it is
// known whether the outcome is written in full.
//
// Thread safety: a KnockRequest belongs to one thread at a time; the
// functions may run for any number of connections at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn.h"
#include "knock/admission.h"
#include "knock/knock_logger.h"
#include "knock/port_knocker.h"
#include "knock/refusal_log.h"

namespace knock {

inline constexpr std::string_view kKnockSuccessReply = "Authorization successful\n";
inline constexpr std::string_view kKnockFailureReply = "Authorization failed\n";

struct KnockPortOptions {
  // Read window from the accept to the end of input.
  std::chrono::nanoseconds read_window = std::chrono::seconds(10);
  // A valid request needs at most 15 lines of well under 1 KiB in all.
  // Blank lines count toward the bytes only.
  size_t max_request_bytes = 8192;
  size_t max_lines = 32;
};

// One request being received; owns the received bytes and wipes them.
// Memory grows with the bytes received (nothing for a silent client).
class KnockRequest {
 public:
  enum class State {
    kReading,   // more input expected
    kComplete,  // end of input reached: ready for Complete()
    kFailed,    // refused while reading (already logged)
  };

  // Refusals go through `refusals` when given: a refused request's lines
  // are logged only when its refusal is written in full.
  KnockRequest(std::string ip, const KnockPortOptions& options, RefusalLog* refusals = nullptr);
  ~KnockRequest();
  KnockRequest(const KnockRequest&) = delete;
  KnockRequest& operator=(const KnockRequest&) = delete;

  // Bytes received; the lines they finish are checked at once.
  State Add(std::span<const char> bytes);
  // The peer half-closed: a last line without LF still counts.
  State End();
  // Reading stopped on an error (deadline, reset, dropped by the reader).
  State Fail(const std::string& error_text);
  State state() const { return state_; }
  const std::string& ip() const { return ip_; }

  // After kComplete: checks that the lines named a user and an index (false
  // when not: logged); defaults the shell.
  bool Complete();

  const std::string& user() const { return *user_; }
  int user_index() const { return *user_index_; }
  const std::string& shell() const { return shell_; }
  const std::vector<std::string>& retained() const { return retained_; }

  // Logs what the request's lines said (kinds, lengths, user, index and
  // shell; never a knock value). A request refused while reading does so
  // itself when its refusal is written in full; FinishKnock calls it under
  // a LogHold and lets the lines out when the verifier's refusal is written
  // or the request is let in.
  void LogReceived() const;

 private:
  bool Line(std::string_view raw);
  // Refuses the request; `line_no` and `line`, when given, are the line
  // that failed it, logged with the rest.
  State Refuse(const std::string& log_line, size_t line_no = 0, std::string_view line = {});
  // Makes room for `more` bytes, wiping the bytes of a buffer it replaces.
  void Reserve(size_t more);

  const std::string ip_;
  const KnockPortOptions& opt_;
  RefusalLog* const refusals_;         // may be null
  State state_ = State::kReading;      // where the request stands
  std::string buf_;                    // bytes received; wiped whenever it moves
  size_t start_ = 0;                   // first byte of the line being received
  size_t line_no_ = 0;                 // lines seen, empty ones included
  size_t content_lines_ = 0;           // lines not empty after trimming
  std::optional<std::string> user_;    // last valid "USER:" value
  std::optional<int> user_index_;      // last valid "USER-INDEX:" value
  std::string shell_;                  // last "SHELL:" value
  std::vector<std::string> retained_;  // non-empty trimmed lines in order
  std::vector<size_t> line_nos_;       // line number of each retained line
  bool shell_defaulted_ = false;       // Complete() chose "wisp"
};

// Has knocker verify a request that reached kComplete (auditing through
// audit when not null), records an admission on success, writes the reply
// and closes conn. A request that failed while reading only gets the
// failure reply. Refusals count against `refusals` and acceptances against
// `acceptances` when given (null: every one is written). `prepare`, when
// given, runs for an accepted request's user index before the admission is
// stored and the reply written: what the client's next step needs is ready
// then.
void FinishKnock(common::Conn& conn, KnockRequest& request, PortKnocker& knocker,
                 AdmissionTable& admissions, KnockLogger* audit, RefusalLog* refusals = nullptr,
                 AcceptanceLog* acceptances = nullptr,
                 const std::function<void(int user_index)>& prepare = nullptr);

// Writes the failure reply and closes conn (a request refused early).
void RefuseKnock(common::Conn& conn);

// Reads one knock request from a blocking conn, then FinishKnock.
void HandleKnockConnection(common::Conn& conn, PortKnocker& knocker, AdmissionTable& admissions,
                           KnockLogger* audit, const KnockPortOptions& options = {},
                           RefusalLog* refusals = nullptr, AcceptanceLog* acceptances = nullptr);

}  // namespace knock
