#include "session/rekey.h"

#include <algorithm>

#include "common/gofmt.h"
#include "core/constants.h"
#include "crypto/crypto.h"
#include "session/wire.h"

namespace session {
namespace {

using common::Fail;

constexpr size_t kKeyMessageHeader = 1 + 32 + 2;

std::vector<uint8_t> EncodeKeyMessage(uint8_t type, std::span<const uint8_t> x25519_public,
                                      std::span<const uint8_t> kyber_public) {
  std::vector<uint8_t> out;
  out.reserve(kKeyMessageHeader + kyber_public.size());
  out.push_back(type);
  out.insert(out.end(), x25519_public.begin(), x25519_public.end());
  PutU16(out, static_cast<uint16_t>(kyber_public.size()));
  out.insert(out.end(), kyber_public.begin(), kyber_public.end());
  return out;
}

common::Result<RekeyKeyMessage> ParseKeyMessage(uint8_t type, const char* name,
                                                std::span<const uint8_t> message) {
  if (message.size() < kKeyMessageHeader) return Fail(common::Sprintf("%s too short", name));
  WireReader reader(message);
  std::span<const uint8_t> type_byte, x25519, kyber;
  uint16_t n = 0;
  reader.ReadBytes(1, type_byte);
  if (type_byte[0] != type) {
    return Fail(common::Sprintf("unexpected rekey message type: %d", int{type_byte[0]}));
  }
  reader.ReadBytes(32, x25519);
  reader.ReadU16(n);
  if (!reader.ReadBytes(n, kyber)) return Fail(common::Sprintf("%s missing Kyber key", name));
  RekeyKeyMessage out;
  std::copy(x25519.begin(), x25519.end(), out.x25519_public.begin());
  out.kyber_public.assign(kyber.begin(), kyber.end());
  return out;
}

}  // namespace

std::vector<uint8_t> EncodeRekeyRequest(std::span<const uint8_t> x25519_public,
                                        std::span<const uint8_t> kyber_public) {
  return EncodeKeyMessage(kRekeyRequestType, x25519_public, kyber_public);
}

std::vector<uint8_t> EncodeRekeyResponse(std::span<const uint8_t> x25519_public,
                                         std::span<const uint8_t> kyber_public) {
  return EncodeKeyMessage(kRekeyResponseType, x25519_public, kyber_public);
}

std::vector<uint8_t> EncodeRekeyCiphertext(std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> out;
  out.reserve(1 + ciphertext.size());
  out.push_back(kRekeyCiphertextType);
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

common::Result<RekeyKeyMessage> ParseRekeyRequest(std::span<const uint8_t> message) {
  return ParseKeyMessage(kRekeyRequestType, "rekey request", message);
}

common::Result<RekeyKeyMessage> ParseRekeyResponse(std::span<const uint8_t> message) {
  return ParseKeyMessage(kRekeyResponseType, "rekey response", message);
}

common::Result<std::span<const uint8_t>> ParseRekeyCiphertext(std::span<const uint8_t> message) {
  if (message.empty()) return Fail("ciphertext message too short");
  if (message[0] != kRekeyCiphertextType) {
    return Fail(common::Sprintf("unexpected message type: %d", int{message[0]}));
  }
  return message.subspan(1);
}

common::Result<RekeyKeys> DeriveRekeyKeys(std::span<const uint8_t> x25519_secret,
                                          std::span<const uint8_t> kyber_secret,
                                          std::span<const uint8_t> salt) {
  if (x25519_secret.size() != 32 || kyber_secret.size() != 32) {
    return Fail("rekey secrets must be 32 bytes each");
  }
  RekeyKeys keys;
  keys.input_secret = common::SecretBytes(64);
  std::copy(x25519_secret.begin(), x25519_secret.end(), keys.input_secret.data());
  std::copy(kyber_secret.begin(), kyber_secret.end(), keys.input_secret.data() + 32);
  auto records =
      crypto::HkdfSha3_512(keys.input_secret, salt, crypto::AsBytes(core::kRekeyRecordLabel), 64);
  if (!records) return Fail(records.error());
  auto streams =
      crypto::HkdfSha3_512(keys.input_secret, salt, crypto::AsBytes(core::kRekeyStreamLabel), 64);
  if (!streams) return Fail(streams.error());
  keys.client_to_server_record = common::SecretBytes(records->span().first(32));
  keys.server_to_client_record = common::SecretBytes(records->span().subspan(32));
  keys.server_to_client_stream = common::SecretBytes(streams->span().first(32));
  keys.client_to_server_stream = common::SecretBytes(streams->span().subspan(32));
  return keys;
}

}  // namespace session
