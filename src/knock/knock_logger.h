// The audit sink of the knock verifier.
//
// The verifier reports the outcome of every knock request that reaches it
// through this one operation. The daemon passes its audit logger
// (audit::Logger implements this interface); tests pass a recorder. Keeping
// the interface in the knock package means the verifier does not depend on
// the audit package.
//
// Thread safety: implementations must accept calls from any number of knock
// handler threads at once.
#pragma once

#include <string>

namespace knock {

class KnockLogger {
 public:
  virtual ~KnockLogger() = default;

  // Records one knock attempt from client_ip. reason is a short machine word
  // ("success", "invalid_sequence", ...) or a rate-limit text; it must never
  // hold knock values or words.
  virtual void LogKnockAttempt(const std::string& client_ip, bool success,
                               const std::string& reason) = 0;
};

}  // namespace knock
