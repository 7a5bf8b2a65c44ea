#include "knock/knock_port.h"

#include <cstdint>
#include <optional>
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

std::string_view LineKind(std::string_view line) {
  if (line.starts_with(kUserPrefix)) return "USER line";
  if (line.starts_with(kUserIndexPrefix)) return "USER-INDEX line";
  if (line.starts_with(kShellPrefix)) return "SHELL line";
  return "knock value";
}

// One request being read; owns the received bytes and wipes them.
class KnockRequest {
 public:
  KnockRequest(std::string ip, const KnockPortOptions& options)
      : ip_(std::move(ip)), opt_(options) {}
  ~KnockRequest() {
    for (auto& l : retained_) common::SecureWipe(l);
    buf_.resize(buf_.capacity());
    common::SecureWipe(buf_);
  }

  // Reads until the end of input; false when the request failed (already
  // logged).
  bool Read(common::Conn& conn) {
    // One buffer for the whole request, never reallocated, so the wipe in
    // the destructor reaches every received byte.
    buf_.reserve(opt_.max_request_bytes + 1);
    size_t start = 0;  // first byte of the line being received
    for (;;) {
      const size_t want = std::min(kReadChunk, opt_.max_request_bytes + 1 - buf_.size());
      const size_t old = buf_.size();
      buf_.resize(old + want);
      auto n = conn.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + old, want));
      buf_.resize(old + (n ? *n : 0));
      if (!n) {
        if (n.error().Code() == common::ErrorCode::kEndOfStream) {
          // A last line without LF still counts.
          if (start < buf_.size()) return Line(std::string_view(buf_).substr(start));
          return true;
        }
        return ReadError(n.error().Text());
      }
      if (buf_.size() > opt_.max_request_bytes) {
        return ReadError(
            common::Sprintf("knock request longer than %zu bytes", opt_.max_request_bytes));
      }
      for (size_t lf; (lf = buf_.find('\n', start)) != std::string::npos; start = lf + 1) {
        if (!Line(std::string_view(buf_).substr(start, lf - start))) return false;
      }
    }
  }

  // Checks what the lines gave; false when the request is incomplete.
  bool Complete() {
    if (!user_.has_value()) {
      common::Logf("❌ No username provided from %s", ip_.c_str());
      return false;
    }
    if (!user_index_.has_value()) {
      common::Logf("❌ No user index provided from %s", ip_.c_str());
      return false;
    }
    if (shell_.empty()) {
      common::Log("   → No shell specified, defaulting to wisp");
      shell_ = "wisp";
    }
    return true;
  }

  const std::string& user() const { return *user_; }
  int user_index() const { return *user_index_; }
  const std::string& shell() const { return shell_; }
  const std::vector<std::string>& retained() const { return retained_; }

 private:
  bool ReadError(const std::string& err) {
    common::Logf("❌ Error reading knock from %s: %s", ip_.c_str(), err.c_str());
    return false;
  }

  bool Line(std::string_view raw) {
    ++line_no_;
    const std::string_view line = common::TrimUnicodeSpace(raw);
    if (line.empty()) return true;
    // Blank lines cost nothing but their bytes, which the byte cap counts.
    if (++content_lines_ > opt_.max_lines) {
      return ReadError(common::Sprintf("knock request longer than %zu lines", opt_.max_lines));
    }
    common::Logf("📥 Knock line %zu: %s, %zu bytes", line_no_, std::string(LineKind(line)).c_str(),
                 line.size());
    if (line.starts_with(kUserPrefix)) {
      std::string name(line.substr(kUserPrefix.size()));
      common::Logf("   → Username: %s", common::Quote(name).c_str());
      if (auto st = validation::ValidateUsername(name); !st) {
        common::Logf("❌ Invalid username from %s: %s", ip_.c_str(), st.error().Text().c_str());
        return false;
      }
      user_ = std::move(name);
    } else if (line.starts_with(kUserIndexPrefix)) {
      const std::string_view rest = line.substr(kUserIndexPrefix.size());
      auto v = common::ParseInt(rest);
      if (!v.has_value() || *v < 1 || *v > 999) {
        common::Logf("❌ Invalid user index from %s: %s", ip_.c_str(), common::Quote(rest).c_str());
        return false;
      }
      user_index_ = static_cast<int>(*v);
      common::Logf("   → User Index: %d", *user_index_);
    } else if (line.starts_with(kShellPrefix)) {
      shell_ = std::string(line.substr(kShellPrefix.size()));
      common::Logf("   → Shell: %s", common::Quote(shell_).c_str());
    }
    retained_.emplace_back(line);
    return true;
  }

  const std::string ip_;
  const KnockPortOptions& opt_;
  std::string buf_;                    // every byte received; capacity fixed at the start
  size_t line_no_ = 0;                 // lines seen, empty ones included
  size_t content_lines_ = 0;           // lines not empty after trimming
  std::optional<std::string> user_;    // last valid "USER:" value
  std::optional<int> user_index_;      // last valid "USER-INDEX:" value
  std::string shell_;                  // last "SHELL:" value
  std::vector<std::string> retained_;  // non-empty trimmed lines in order
};

void Reply(common::Conn& conn, std::string_view reply) {
  // Write errors are of no consequence: the connection ends either way.
  (void)conn.Write(reply);
  // The FIN follows the reply, so a client still sending reads the reply
  // before any reset that closing with unread input may cause.
  (void)conn.CloseWrite();
  conn.Close();
}

}  // namespace

void HandleKnockConnection(common::Conn& conn, PortKnocker& knocker, AdmissionTable& admissions,
                           KnockLogger* audit, const KnockPortOptions& options) {
  const std::string remote = conn.RemoteAddr();
  const std::string ip = network::ExtractClientIP(remote);
  conn.SetReadDeadline(std::chrono::steady_clock::now() + options.read_window);

  KnockRequest req(ip, options);
  if (!req.Read(conn) || !req.Complete()) {
    Reply(conn, kKnockFailureReply);
    return;
  }
  KnockDecision d =
      knocker.HandleKnockConnection(ip, req.user(), req.user_index(), req.retained(), audit);
  if (!d.accepted) {
    Reply(conn, kKnockFailureReply);
    common::Logf("❌ Knock failed for %s: %s", remote.c_str(), d.text.c_str());
    return;
  }
  // Stored before the reply, so the client's next step finds it.
  admissions.setUserDataForIP(ip, req.user_index(), req.shell());
  Reply(conn, kKnockSuccessReply);
  common::Logf("✅ Valid knock sequence for user %s (index %d) from %s with shell %s",
               common::Quote(req.user()).c_str(), req.user_index(), remote.c_str(),
               common::Quote(req.shell()).c_str());
}

}  // namespace knock
