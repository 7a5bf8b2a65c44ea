// The bootstrap record: parse, and a parsed record must survive its own file
// form.
#include "fuzz_util.h"
#include "server/bootstrap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = server::unmarshalBootstrapData(fuzz::Text(data, size));
  if (!parsed) return 0;
  auto text = server::marshalBootstrapData(*parsed);
  if (!text) return 0;
  if (!server::unmarshalBootstrapData(*text)) abort();
  return 0;
}
