// The knock port's request reader and the verifier behind it, fed one
// request per run over a socket pair.
#include <optional>

#include "fuzz_util.h"
#include "knock/admission.h"
#include "knock/knock_port.h"
#include "knock/port_knocker.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const settings::Settings cfg = settings::generateDefaults();
  // Without a mnemonic every derivation fails at once: the run stays about
  // the reader and the checks before the memory-hard derivation.
  static auto knocker = knock::PortKnocker::NewInMemory(cfg, std::nullopt, 1);
  static knock::AdmissionTable admissions;
  fuzz::Feed feed(std::string(fuzz::Text(data, size)));
  knock::HandleKnockConnection(feed.near(), *knocker, admissions, nullptr);
  return 0;
}
