/*
 * Parses and answers the knock port's line protocol. KnockRequest keeps a request's bytes in one
 * buffer and splits complete lines on LF as they arrive. It checks USER and USER-INDEX lines at
 * once and retains every non-empty trimmed line with its number. End takes a last line without LF,
 * and Fail or a refused line ends reading. FinishKnock checks that a user and an index were named,
 * passes the retained lines to the PortKnocker through a CountingAudit, then stores the admission
 * and replies. HandleKnockConnection feeds a KnockRequest from blocking reads, then calls
 * FinishKnock.
 */
#include "knock/knock_port.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/text.h"
#include "network/network.h"
#include "validation/validation.h"

namespace knock {

namespace {

constexpr std::string_view kUserPrefix = "USER:";
constexpr std::string_view kUserIndexPrefix = "USER-INDEX:";
constexpr std::string_view kShellPrefix = "SHELL:";
constexpr size_t kReadChunk = 4096;
// First allocation for a request's bytes; a valid request fits in 1 KiB.
constexpr size_t kFirstBuffer = 1024;

// Any line that names no user, index or shell is a knock value, so its kind and length are all the
// log ever shows of it.
std::string_view LineKind(std::string_view line) {
  if (line.starts_with(kUserPrefix)) return "USER line";
  if (line.starts_with(kUserIndexPrefix)) return "USER-INDEX line";
  if (line.starts_with(kShellPrefix)) return "SHELL line";
  return "knock value";
}

// Logs one received line by kind and length, with the user, index or shell
// it names (an index only when it is valid).
void LogLine(size_t line_no, std::string_view line) {
  common::Logf("📥 Knock line %zu: %s, %zu bytes", line_no, std::string(LineKind(line)).c_str(),
               line.size());
  if (line.starts_with(kUserPrefix)) {
    common::Logf("   → Username: %s", common::Quote(line.substr(kUserPrefix.size())).c_str());
  } else if (line.starts_with(kUserIndexPrefix)) {
    auto v = common::ParseInt(line.substr(kUserIndexPrefix.size()));
    // The same 1..999 check as Line applies, so an out-of-range value is never printed as an index
    // here.
    if (v.has_value() && *v >= 1 && *v <= 999)
      common::Logf("   → User Index: %d", static_cast<int>(*v));
  } else if (line.starts_with(kShellPrefix)) {
    common::Logf("   → Shell: %s", common::Quote(line.substr(kShellPrefix.size())).c_str());
  }
}

// Counts a refusal; true when it is to be written in full.
bool Written(RefusalLog* refusals, const std::string& ip) {
  return refusals == nullptr || refusals->Note(ip);
}

// Audits through the caller's sink, counting refusals and acceptances:
// beyond the address's share of the minute's refusals, or the user index's
// share of its acceptances, they are counted instead of written.
class CountingAudit : public KnockLogger {
 public:
  CountingAudit(KnockLogger* inner, RefusalLog* refusals, AcceptanceLog* acceptances,
                int user_index)
      : inner_(inner), refusals_(refusals), acceptances_(acceptances), user_index_(user_index) {}
  void LogKnockAttempt(const std::string& client_ip, bool success,
                       const std::string& reason) override {
    // Acceptances count per user index and refusals per IP. written_ keeps the last verdict, so
    // FinishKnock knows whether to release the lines it held back.
    if (success) {
      written_ = acceptances_ == nullptr || acceptances_->Note(user_index_);
    } else {
      written_ = Written(refusals_, client_ip);
    }
    // An outcome that is only counted never reaches the inner sink either, so the audit trail is
    // throttled by the same rule as the log.
    if (inner_ != nullptr && written_) inner_->LogKnockAttempt(client_ip, success, reason);
  }
  // False when the last outcome was only counted.
  bool written() const { return written_; }

 private:
  KnockLogger* inner_;
  RefusalLog* refusals_;
  AcceptanceLog* acceptances_;
  const int user_index_;
  bool written_ = true;
};

}  // namespace

KnockRequest::KnockRequest(std::string ip, const KnockPortOptions& options, RefusalLog* refusals)
    : ip_(std::move(ip)), opt_(options), refusals_(refusals) {}

KnockRequest::~KnockRequest() {
  // Resizing to capacity puts the whole allocation in the wiped range, including bytes beyond the
  // current size.
  for (auto& l : retained_) common::SecureWipe(l);
  buf_.resize(buf_.capacity());
  common::SecureWipe(buf_);
}

void KnockRequest::Reserve(size_t more) {
  if (buf_.size() + more <= buf_.capacity()) return;
  // Grown by hand so the old buffer is wiped before it is freed.
  std::string bigger;
  // The buffer at least doubles, starting at kFirstBuffer. A first Add of 100 bytes reserves 1024;
  // an Add of 3000 bytes onto 1000 held in 1024 reserves max(1024, 2048, 4000) = 4000.
  bigger.reserve(std::max({kFirstBuffer, buf_.capacity() * 2, buf_.size() + more}));
  bigger.append(buf_);
  // The old buffer is wiped to its full capacity before the swap, and its memory is freed with
  // bigger on return.
  buf_.resize(buf_.capacity());
  common::SecureWipe(buf_);
  buf_.swap(bigger);
}

KnockRequest::State KnockRequest::Refuse(const std::string& log_line, size_t line_no,
                                         std::string_view line) {
  // kFailed is set even when the refusal is only counted, so the caller stops reading in both
  // cases.
  state_ = State::kFailed;
  if (!Written(refusals_, ip_)) return state_;
  LogReceived();
  if (line_no != 0) LogLine(line_no, line);
  common::Log(log_line);
  return state_;
}

KnockRequest::State KnockRequest::Fail(const std::string& error_text) {
  // Only the first end counts. After kComplete or kFailed, a later read error or reader drop
  // changes nothing and logs nothing.
  if (state_ != State::kReading) return state_;
  return Refuse(
      common::Sprintf("❌ Error reading knock from %s: %s", ip_.c_str(), error_text.c_str()));
}

KnockRequest::State KnockRequest::Add(std::span<const char> bytes) {
  if (state_ != State::kReading || bytes.empty()) return state_;
  // The cap is checked before appending, so the buffer never exceeds max_request_bytes. With 8192,
  // 8000 held and 500 arriving, the request fails without storing them.
  if (buf_.size() + bytes.size() > opt_.max_request_bytes) {
    return Fail(common::Sprintf("knock request longer than %zu bytes", opt_.max_request_bytes));
  }
  Reserve(bytes.size());
  buf_.append(bytes.data(), bytes.size());
  // start_ moves past each LF, so a line split across two Adds is parsed once, when its LF
  // arrives. A refused line stops the scan.
  for (size_t lf; (lf = buf_.find('\n', start_)) != std::string::npos; start_ = lf + 1) {
    if (!Line(std::string_view(buf_).substr(start_, lf - start_))) return state_;
  }
  return state_;
}

KnockRequest::State KnockRequest::End() {
  if (state_ != State::kReading) return state_;
  // start_ is moved to the end afterwards, so no line is parsed twice.
  if (start_ < buf_.size() && !Line(std::string_view(buf_).substr(start_))) return state_;
  start_ = buf_.size();
  state_ = State::kComplete;
  return state_;
}

bool KnockRequest::Complete() {
  if (state_ != State::kComplete) return false;
  // A missing user or index can only be found here, because lines come in any order. A repeated
  // line keeps its last valid value.
  if (!user_.has_value()) {
    Refuse(common::Sprintf("❌ No username provided from %s", ip_.c_str()));
    return false;
  }
  if (!user_index_.has_value()) {
    Refuse(common::Sprintf("❌ No user index provided from %s", ip_.c_str()));
    return false;
  }
  if (shell_.empty()) {
    shell_defaulted_ = true;
    shell_ = "wisp";
  }
  return true;
}

void KnockRequest::LogReceived() const {
  for (size_t i = 0; i < retained_.size(); ++i) LogLine(line_nos_[i], retained_[i]);
  if (shell_defaulted_) common::Log("   → No shell specified, defaulting to wisp");
}

bool KnockRequest::Line(std::string_view raw) {
  ++line_no_;
  const std::string_view line = common::TrimUnicodeSpace(raw);
  // Lines that are blank after trimming return here, so they raise line_no_ but never
  // content_lines_ or retained_.
  if (line.empty()) return true;
  // Blank lines cost nothing but their bytes, which the byte cap counts.
  if (++content_lines_ > opt_.max_lines) {
    Fail(common::Sprintf("knock request longer than %zu lines", opt_.max_lines));
    return false;
  }
  // A USER or USER-INDEX line with an invalid value refuses the request at once. A SHELL line is
  // taken as it is, and any other line is a knock value.
  if (line.starts_with(kUserPrefix)) {
    std::string name(line.substr(kUserPrefix.size()));
    if (auto st = validation::ValidateUsername(name); !st) {
      Refuse(
          common::Sprintf("❌ Invalid username from %s: %s", ip_.c_str(), st.error().Text().c_str()),
          line_no_, line);
      return false;
    }
    user_ = std::move(name);
  } else if (line.starts_with(kUserIndexPrefix)) {
    const std::string_view rest = line.substr(kUserIndexPrefix.size());
    auto v = common::ParseInt(rest);
    if (!v.has_value() || *v < 1 || *v > 999) {
      Refuse(common::Sprintf("❌ Invalid user index from %s: %s", ip_.c_str(),
                             common::Quote(rest).c_str()),
             line_no_, line);
      return false;
    }
    user_index_ = static_cast<int>(*v);
  } else if (line.starts_with(kShellPrefix)) {
    // An empty "SHELL:" leaves shell_ empty, so Complete still defaults it.
    shell_ = std::string(line.substr(kShellPrefix.size()));
  }
  // Every accepted line is retained in order, named ones included. The verifier receives them all,
  // and LogReceived replays them.
  retained_.emplace_back(line);
  line_nos_.push_back(line_no_);
  return true;
}

void RefuseKnock(common::Conn& conn) {
  // Write errors are of no consequence: the connection ends either way.
  (void)conn.Write(kKnockFailureReply);
  // The FIN follows the reply, so a client still sending reads the reply
  // before any reset that closing with unread input may cause.
  (void)conn.CloseWrite();
  conn.Close();
}

void FinishKnock(common::Conn& conn, KnockRequest& req, PortKnocker& knocker,
                 AdmissionTable& admissions, KnockLogger* audit, RefusalLog* refusals,
                 AcceptanceLog* acceptances, const std::function<void(int user_index)>& prepare) {
  // A request that failed while reading, or that named no user or index, gets only the failure
  // reply; its logging is already done.
  if (!req.Complete()) {
    RefuseKnock(conn);
    return;
  }
  const std::string remote = conn.RemoteAddr();
  // The verifier's own outcome, noted through this wrapper, decides whether the held log lines get
  // out.
  CountingAudit counting(audit, refusals, acceptances, req.user_index());
  KnockDecision d;
  {
    // What the verifier logs waits for its decision: a refusal or an
    // acceptance that is only counted leaves no line.
    common::LogHold held;
    req.LogReceived();
    d = knocker.HandleKnockConnection(req.ip(), req.user(), req.user_index(), req.retained(),
                                      &counting);
    if (counting.written()) held.Release();
  }
  if (!d.accepted) {
    RefuseKnock(conn);
    if (counting.written()) {
      common::Logf("❌ Knock failed for %s: %s", remote.c_str(), d.text.c_str());
    }
    return;
  }
  // Lines logged by prepare are held and released under the same rule as the verifier's.
  if (prepare) {
    common::LogHold held;
    prepare(req.user_index());
    if (counting.written()) held.Release();
  }
  // Stored before the reply, so the client's next step finds it.
  const std::optional<std::string> replaced =
      admissions.setUserDataForIP(req.ip(), req.user_index(), req.shell());
  (void)conn.Write(kKnockSuccessReply);
  (void)conn.CloseWrite();
  conn.Close();
  // The admission and reply already stand; an acceptance that is only counted just skips its log
  // lines.
  if (!counting.written()) return;
  if (replaced) {
    common::Logf(
        "♻️  Admission of %s for user index %d replaced by a newer knock of that index (at "
        "most %zu at once)",
        replaced->c_str(), req.user_index(), kMaxAdmissionsPerIndex);
  }
  common::Logf("✅ Valid knock sequence for user %s (index %d) from %s with shell %s",
               common::Quote(req.user()).c_str(), req.user_index(), remote.c_str(),
               common::Quote(req.shell()).c_str());
}

void HandleKnockConnection(common::Conn& conn, PortKnocker& knocker, AdmissionTable& admissions,
                           KnockLogger* audit, const KnockPortOptions& options,
                           RefusalLog* refusals, AcceptanceLog* acceptances) {
  // The admission is keyed by this address text alone, so clients behind one address share it.
  const std::string ip = network::ExtractClientIP(conn.RemoteAddr());
  // One deadline covers every Read, so a client cannot stretch its request by sending bytes
  // slowly.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + options.read_window);
  KnockRequest req(ip, options, refusals);
  char chunk[kReadChunk];
  // The loop ends only when Add refuses a line or the byte cap, End is reached, or a read error,
  // the deadline included, calls Fail.
  while (req.state() == KnockRequest::State::kReading) {
    auto n = conn.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    if (n) {
      req.Add(std::span<const char>(chunk, *n));
    } else if (n.error().Code() == common::ErrorCode::kEndOfStream) {
      req.End();
    } else {
      req.Fail(n.error().Text());
    }
  }
  // The stack chunk may still hold the last knock values read, so it is wiped before verification.
  common::SecureWipe(chunk, sizeof chunk);
  FinishKnock(conn, req, knocker, admissions, audit, refusals, acceptances);
}

}  // namespace knock
