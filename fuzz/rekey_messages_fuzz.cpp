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

// The client's record number seq carrying message, sealed under the record key.
std::string SealedRecord(uint64_t seq, std::span<const uint8_t> message) {
  std::string rec(12, '\0');
  const uint32_t len = static_cast<uint32_t>(8 + message.size() + 16);
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<char>(len >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) rec[4 + i] = static_cast<char>(seq >> (56 - 8 * i));
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  auto sealed = crypto::ChaCha20Poly1305Seal(
      kClientKey, nonce, message, std::span(reinterpret_cast<const uint8_t*>(rec.data()) + 4, 8));
  if (!sealed) abort();
  rec.append(sealed->begin(), sealed->end());
  return rec;
}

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

  fuzz::Feed feed(SealedRecord(1, answer));
  auto s = session::NewWithKeys(feed.near(), kClientKey, kServerKey, 0, cfg);
  if (!s) abort();
  (void)(*s)->handleRekeyRequest(feed.near(), request);
  (*s)->Close();
  return 0;
}
