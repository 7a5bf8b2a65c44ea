#include "tools/client/derive.h"

#include "core/derivations.h"
#include "core/identity.h"
#include "core/mnemonic.h"

namespace client {

DerivedSecrets::~DerivedSecrets() {
  for (auto& v : knock_values) common::SecureWipe(v);
}

common::Result<std::vector<std::string>> SplitMnemonic(std::string_view text) {
  std::vector<std::string> words = core::SplitMnemonic(text);
  if (words.size() != 9) {
    for (auto& w : words) common::SecureWipe(w);
    return common::Fail("the master mnemonic must be nine words");
  }
  return words;
}

common::Result<DerivedSecrets> DeriveSecrets(const std::vector<std::string>& words,
                                             int server_index, int user_index) {
  DerivedSecrets out;
  auto pepper = core::DeriveServerPepper(words, server_index);
  if (!pepper) return common::FailWrap("derive pepper", pepper.error());
  auto knock_words = core::DeriveKnockWords(words, server_index, user_index);
  if (!knock_words) return common::FailWrap("derive knock words", knock_words.error());
  for (auto& w : *knock_words) {
    out.knock_values.push_back(core::KnockValue(pepper->span(), w));
    common::SecureWipe(w);
  }
  auto keys = core::DeriveSessionKeys(words, server_index, user_index);
  if (!keys) return common::FailWrap("derive session keys", keys.error());
  out.client_to_server = std::move(keys->client_to_server);
  out.server_to_client = std::move(keys->server_to_client);
  auto identity = core::DeriveUsernameFromIndex(words, user_index);
  if (!identity) return common::FailWrap("derive user identity", identity.error());
  out.user_identity = *identity;
  return out;
}

}  // namespace client
