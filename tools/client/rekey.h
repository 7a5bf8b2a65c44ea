// The client's side of a rekey exchange (docs/PROTOCOL.md, "Rekey
// exchange"): it sends its X25519 and Kyber-1024 public keys, reads the
// server's, encapsulates to the server's Kyber key and sends the
// ciphertext, then both sides derive the same four keys with HKDF-SHA3-512.
// Written apart from the server's code, like the rest of the client.
//
// nirv-client does not start an exchange; this is what a client that does
// would use. Thread-safety: as Channel; the exchange must run on the
// channel's only reading thread.
#pragma once

#include "common/error.h"
#include "common/secret.h"
#include "tools/client/codec.h"

namespace client {

// The four keys one exchange yields, and the secret that salts the next.
struct RekeyedKeys {
  common::SecretBytes next_salt;  // 64 bytes: X25519 secret || Kyber secret
  common::SecretBytes c2s_record;
  common::SecretBytes s2c_record;
  common::SecretBytes s2c_stream;
  common::SecretBytes c2s_stream;
};

// The key schedule: ikm = x25519_secret || kyber_secret (32 bytes each),
// salt = the previous exchange's next_salt (empty for the first).
common::Result<RekeyedKeys> DeriveRekeyedKeys(ByteView x25519_secret, ByteView kyber_secret,
                                              ByteView salt);

// One whole exchange over `channel`; on success the channel runs under the
// new keys with both counters at 0, and the keys are returned (keep
// next_salt for the next exchange).
common::Result<RekeyedKeys> Rekey(Channel& channel, ByteView salt);

}  // namespace client
