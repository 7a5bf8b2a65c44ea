// The audit files' last lines as the logger reads them at open: the torn
// tail repair of the chain and the integrity log, bringing the three files
// back into step, the last-record check, the last hash that continues the
// chain, and the chain record parser behind them. The input is the chain
// file, optionally followed by a NUL and the integrity log, and by another
// NUL and the audit log.
#include <filesystem>

#include "audit/logger.h"
#include "audit/torn_tail.h"
#include "common/gofmt.h"
#include "wisp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz::ScratchDir() + "/log";
  const std::string_view text = fuzz::Text(data, size);
  if (auto e = audit::ParseChainedEntry(text)) {
    // A record once written in the chain form parses again to the same form.
    const std::string once = audit::MarshalChainedEntry(*e);
    auto back = audit::ParseChainedEntry(once);
    if (!back || audit::MarshalChainedEntry(*back) != once) abort();
    (void)audit::ComputeEntryHash(*e);
  }

  // A fresh directory each run: repairs leave side files behind.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  const std::string chain = dir + "/audit.chain";
  const std::string integrity = dir + "/audit.integrity";
  const std::string log = dir + "/audit.log";
  const size_t nul = std::min(text.find('\0'), text.size());
  fuzz::WriteFile(chain, text.substr(0, nul));
  std::string log_path = chain;  // no audit log of its own: nothing to compare
  if (nul < text.size()) {
    const std::string_view rest = text.substr(nul + 1);
    const size_t nul2 = std::min(rest.find('\0'), rest.size());
    fuzz::WriteFile(integrity, rest.substr(0, nul2));
    if (nul2 < rest.size()) {
      fuzz::WriteFile(log, rest.substr(nul2 + 1));
      log_path = log;
    }
  }

  if (!audit::RepairTornTail(chain)) abort();  // the file was just written
  (void)audit::RepairTornTail(integrity);
  if (log_path != chain) (void)audit::RepairTornTail(log);
  // A stand-in MAC short enough for the fuzzer to match.
  auto mac = [](std::string_view line) { return common::Sprintf("%02zx", line.size() % 256); };
  (void)audit::HealOutOfStep({chain}, log_path, integrity, mac);
  audit::CheckLastRecord(chain);
  if (!audit::loadLastHash(chain)) abort();
  return 0;
}
