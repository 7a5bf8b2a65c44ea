// What the client derives from the master mnemonic before it connects: the
// knock values of its user, the two main-port direction keys and the user
// identity it presents by default. The same derivations the server runs
// (src/core), so both sides hold the same values without an exchange.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace client {

struct DerivedSecrets {
  std::vector<std::string> knock_values;  // twelve lowercase hex HMACs, word order
  common::SecretBytes client_to_server;   // 32 bytes
  common::SecretBytes server_to_client;   // 32 bytes
  std::string user_identity;              // the identity derived for the user index

  DerivedSecrets() = default;
  DerivedSecrets(DerivedSecrets&&) = default;
  DerivedSecrets& operator=(DerivedSecrets&&) = default;
  ~DerivedSecrets();
};

// Splits the mnemonic text at white space; it must hold nine words.
common::Result<std::vector<std::string>> SplitMnemonic(std::string_view text);

// Runs every derivation (four Argon2id passes of 64 MiB each).
common::Result<DerivedSecrets> DeriveSecrets(const std::vector<std::string>& words,
                                             int server_index, int user_index);

}  // namespace client
