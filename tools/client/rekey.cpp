/*
 * Runs a rekey over an open Channel in three records: a request with fresh X25519 and Kyber1024
 * public keys, the server's response carrying its own two public keys, and a ciphertext record.
 * The X25519 shared secret and the secret from encapsulating to the server's Kyber key feed
 * DeriveRekeyedKeys, which runs HKDF-SHA3-512 over both to get record and stream keys per
 * direction. The ciphertext record and the new keys go to the channel together through
 * WriteRecordThenRekey.
 */
#include "tools/client/rekey.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/gofmt.h"
#include "core/constants.h"
#include "crypto/crypto.h"
#include "crypto/kyber.h"

namespace client {
namespace {

using common::Fail;
using common::FailWrap;

// First byte of each rekey record: the client sends request and ciphertext, and expects response
// from the server.
constexpr uint8_t kRequest = 0x01;
constexpr uint8_t kResponse = 0x02;
constexpr uint8_t kCiphertext = 0x03;

// type | X25519 public key | u16 length | Kyber public key
Bytes KeyMessage(uint8_t type, ByteView x25519_public, ByteView kyber_public) {
  // Reserved up front: GCC 12 warns (-Warray-bounds) on growing a vector
  // that starts with one element.
  Bytes out;
  // Layout size is 1 + key + 2 + key; with a 32-byte X25519 key and a 1568-byte Kyber key that is
  // 1603 bytes.
  out.reserve(1 + x25519_public.size() + 2 + kyber_public.size());
  out.push_back(type);
  out.insert(out.end(), x25519_public.begin(), x25519_public.end());
  // Big-endian length: 1568 gives 0x06 (1568 >> 8) then 0x20 (1568 & 0xff).
  out.push_back(static_cast<uint8_t>(kyber_public.size() >> 8));
  out.push_back(static_cast<uint8_t>(kyber_public.size() & 0xff));
  out.insert(out.end(), kyber_public.begin(), kyber_public.end());
  return out;
}

// Views into the response record, valid only while that record lives.
struct ServerKeys {
  ByteView x25519_public;
  ByteView kyber_public;
};

common::Result<ServerKeys> ParseResponse(ByteView message) {
  // 35 is the type byte, the 32-byte X25519 key and the 2-byte length, all needed before the
  // length at bytes 33 and 34 can be read.
  if (message.size() < 35) return Fail("rekey response too short");
  if (message[0] != kResponse) {
    return Fail(common::Sprintf("unexpected rekey message type: %d", int{message[0]}));
  }
  // Bytes past 35 + m are ignored.
  const size_t m = (size_t{message[33]} << 8) | message[34];
  if (message.size() < 35 + m) return Fail("rekey response missing Kyber key");
  return ServerKeys{message.subspan(1, 32), message.subspan(35, m)};
}

}  // namespace

common::Result<RekeyedKeys> DeriveRekeyedKeys(ByteView x25519_secret, ByteView kyber_secret,
                                              ByteView salt) {
  if (x25519_secret.size() != 32 || kyber_secret.size() != 32) {
    return Fail("rekey: secrets must be 32 bytes");
  }
  RekeyedKeys keys;
  // The two 32-byte secrets, X25519 first, make up the 64-byte HKDF input; it is also returned to
  // the caller as next_salt.
  keys.next_salt = common::SecretBytes(64);
  std::copy(x25519_secret.begin(), x25519_secret.end(), keys.next_salt.data());
  std::copy(kyber_secret.begin(), kyber_secret.end(), keys.next_salt.data() + 32);
  // Two 64-byte expansions of the same input and salt, kept apart by their labels.
  auto records =
      crypto::HkdfSha3_512(keys.next_salt, salt, crypto::AsBytes(core::kRekeyRecordLabel), 64);
  if (!records) return FailWrap("rekey: record keys", records.error());
  auto streams =
      crypto::HkdfSha3_512(keys.next_salt, salt, crypto::AsBytes(core::kRekeyStreamLabel), 64);
  if (!streams) return FailWrap("rekey: stream keys", streams.error());
  const ByteView r = records->span(), s = streams->span();
  // The halves are taken in different orders: record output is c2s then s2c, stream output is s2c
  // then c2s.
  keys.c2s_record = common::SecretBytes(r.first(32));
  keys.s2c_record = common::SecretBytes(r.subspan(32));
  keys.s2c_stream = common::SecretBytes(s.first(32));
  keys.c2s_stream = common::SecretBytes(s.subspan(32));
  return keys;
}

common::Result<RekeyedKeys> Rekey(Channel& channel, ByteView salt) {
  common::SecretBytes x25519_private(32);
  if (auto s = crypto::RandomBytes(x25519_private.span()); !s) return FailWrap("rekey", s.error());
  auto x25519_public = crypto::X25519PublicKey(x25519_private);
  if (!x25519_public) return FailWrap("rekey", x25519_public.error());
  // The server checks this key's form but derives nothing from it.
  auto kyber = crypto::Kyber1024GenerateKey();
  if (!kyber) return FailWrap("rekey", kyber.error());

  const Bytes request = KeyMessage(kRequest, *x25519_public, kyber->public_key);
  if (auto s = channel.WriteRecords({std::string(request.begin(), request.end())}); !s) {
    return FailWrap("rekey: send request", s.error());
  }
  auto response = channel.ReadRecord();
  if (!response) return FailWrap("rekey: read response", response.error());
  auto server = ParseResponse(*response);
  if (!server) return Fail(server.error());

  auto x25519_secret = crypto::X25519(x25519_private, server->x25519_public);
  if (!x25519_secret) return FailWrap("rekey", x25519_secret.error());
  // The shared secret is copied into SecretBytes and the returned buffer wiped.
  const common::SecretBytes x25519_shared(*x25519_secret);
  common::SecureWipe(x25519_secret->data(), x25519_secret->size());
  auto encapsulated = crypto::Kyber1024Encapsulate(server->kyber_public);
  if (!encapsulated) return FailWrap("rekey: server Kyber key", encapsulated.error());

  auto keys = DeriveRekeyedKeys(x25519_shared, encapsulated->shared_secret, salt);
  if (!keys) return Fail(keys.error());
  // Type byte followed by the raw ciphertext, with no length prefix.
  Bytes message{kCiphertext};
  message.insert(message.end(), encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
  const Channel::Keys next{keys->c2s_record, keys->s2c_record, keys->c2s_stream, keys->s2c_stream};
  // The ciphertext and the new keys are handed over in one call.
  if (auto s = channel.WriteRecordThenRekey(message, next); !s) {
    return FailWrap("rekey: send ciphertext", s.error());
  }
  return keys;
}

}  // namespace client
