// The audit files' last lines as the logger reads them at open: the torn
// tail repair of the chain and the integrity log, the integrity line of a
// lost record, the last-record check, the last hash that continues the
// chain, and the chain record parser behind them. The input is the chain
// file, optionally followed by a NUL and the integrity log.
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
  const size_t nul = std::min(text.find('\0'), text.size());
  fuzz::WriteFile(chain, text.substr(0, nul));
  if (nul < text.size()) fuzz::WriteFile(integrity, text.substr(nul + 1));

  if (!audit::RepairTornTail(chain)) abort();  // the file was just written
  (void)audit::RepairTornTail(integrity);
  // A stand-in MAC short enough for the fuzzer to match.
  auto mac = [](std::string_view line) { return common::Sprintf("%02zx", line.size() % 256); };
  (void)audit::DropIntegrityOfLostRecord({chain}, integrity, mac);
  audit::CheckLastRecord(chain);
  if (!audit::loadLastHash(chain)) abort();
  return 0;
}
