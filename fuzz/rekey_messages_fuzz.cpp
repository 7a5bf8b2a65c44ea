// The rekey exchange's messages: the three parsers, and the server's side of
// an exchange started by a fuzzed request, whose answer record (the client's
// ciphertext message) comes from the rest of the input.
#include <array>
#include <memory>

#include "crypto/crypto.h"
#include "fuzz_util.h"
#include "session/encrypted_session.h"
#include "session/rekey.h"
#include "settings/settings.h"

namespace {

const std::array<uint8_t, 32> kClientKey = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                            9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
const std::array<uint8_t, 32> kServerKey = {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto cfg = std::make_shared<const settings::Settings>(settings::generateDefaults());
  fuzz::Input in(data, size);
  const uint16_t split = in.U16();
  auto request = in.Bytes(split);
  auto answer = in.Rest();

  (void)session::ParseRekeyResponse(request);
  (void)session::ParseRekeyCiphertext(answer);
  if (!session::ParseRekeyRequest(request)) return 0;

  fuzz::Feed feed(fuzz::SealedRecord(kClientKey, 1, answer));
  auto s = session::NewWithKeys(feed.near(), kClientKey, kServerKey, 0, cfg);
  if (!s) abort();
  (void)(*s)->handleRekeyRequest(feed.near(), request);
  (*s)->Close();
  return 0;
}
