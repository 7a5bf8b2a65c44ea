// The rekey exchange's messages and key schedule (server side).
//
// Each message travels as the plaintext of one record; the first byte is
// its type, integers are big-endian:
//   request    (client to server): 01 | X25519 key (32) | u16 n | Kyber key (n)
//   response   (server to client): 02 | X25519 key (32) | u16 m | Kyber key (m)
//   ciphertext (client to server): 03 | Kyber-1024 ciphertext (the rest)
// The client encapsulates to the server's Kyber key from the response; both
// sides then hold the X25519 secret and that Kyber secret.
//
// Key schedule: HKDF-SHA3-512 with ikm = X25519 secret || Kyber secret and
// salt = the previous exchange's ikm (empty for the first); info
// core::kRekeyRecordLabel gives 64 bytes (client-to-server record key, then
// server-to-client record key), info core::kRekeyStreamLabel gives 64 bytes
// (server-to-client stream key, then client-to-server stream key).
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace session {

// How long the server waits for the client's ciphertext. The session's
// writers are held back meanwhile (nothing may go out between the response
// and the switch), so a peer that withholds it must not stall them for
// longer; the client needs only an X25519 product and one encapsulation.
constexpr std::chrono::seconds kRekeyReplyTimeout{10};

constexpr uint8_t kRekeyRequestType = 1;
constexpr uint8_t kRekeyResponseType = 2;
constexpr uint8_t kRekeyCiphertextType = 3;

// A request or a response: the sender's two public keys. The Kyber key is
// taken as it arrived; its form is checked by whoever uses it.
struct RekeyKeyMessage {
  std::array<uint8_t, 32> x25519_public{};
  std::vector<uint8_t> kyber_public;
};

std::vector<uint8_t> EncodeRekeyRequest(std::span<const uint8_t> x25519_public,
                                        std::span<const uint8_t> kyber_public);
std::vector<uint8_t> EncodeRekeyResponse(std::span<const uint8_t> x25519_public,
                                         std::span<const uint8_t> kyber_public);
std::vector<uint8_t> EncodeRekeyCiphertext(std::span<const uint8_t> ciphertext);

// Errors: "rekey request too short", "unexpected rekey message type: %d",
// "rekey request missing Kyber key" (fewer bytes than n announces).
common::Result<RekeyKeyMessage> ParseRekeyRequest(std::span<const uint8_t> message);
// The same checks with "response" in the texts.
common::Result<RekeyKeyMessage> ParseRekeyResponse(std::span<const uint8_t> message);
// The ciphertext bytes (a view into message). Errors: "ciphertext message
// too short" (empty), "unexpected message type: %d".
common::Result<std::span<const uint8_t>> ParseRekeyCiphertext(std::span<const uint8_t> message);

// What one exchange yields; every field 32 bytes except input_secret (64).
struct RekeyKeys {
  common::SecretBytes input_secret;  // X25519 secret || Kyber secret: the next exchange's salt
  common::SecretBytes client_to_server_record;
  common::SecretBytes server_to_client_record;
  common::SecretBytes server_to_client_stream;
  common::SecretBytes client_to_server_stream;
};

// The key schedule above. Both secrets must be 32 bytes.
common::Result<RekeyKeys> DeriveRekeyKeys(std::span<const uint8_t> x25519_secret,
                                          std::span<const uint8_t> kyber_secret,
                                          std::span<const uint8_t> salt);

}  // namespace session
