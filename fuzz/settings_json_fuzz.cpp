// The settings file: parse, validate, and a parsed record must survive its
// own file form.
#include "fuzz_util.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = settings::ParseSettings(fuzz::Text(data, size));
  if (!parsed) return 0;
  (void)parsed->String();
  const bool valid = parsed->Validate().has_value();
  auto text = parsed->Marshal();
  if (!text) return 0;
  auto again = settings::ParseSettings(*text);
  // What the daemon writes it must read back, and a valid record stays valid.
  if (!again) abort();
  if (valid && !again->Validate()) abort();
  return 0;
}
