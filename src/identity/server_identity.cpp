/*
 * Implements ServerIdentity's two key slots. SetKey moves a caller's key into a fresh locked
 * buffer and then wipes the caller's bytes. Release checks a slot's canaries, closes it and
 * empties it. The public methods apply these helpers to the Dilithium slot and then the Ed25519
 * slot, and the destructor closes whatever is still held.
 */
#include "identity/server_identity.h"

#include "common/log.h"

namespace identity {
namespace {

common::Status SetKey(std::unique_ptr<memsec::SecureMemory>& slot, common::SecretBytes* key,
                      const char* name) {
  // A null key succeeds, and the slot keeps its current buffer.
  if (key == nullptr) return {};
  // The key is copied before anything is zeroed or replaced, so a failed allocation leaves both
  // the caller's key and the slot unchanged.
  auto buf = memsec::CopyToSecure(key->span());
  if (!buf) {
    return common::FailWrap(std::string("failed to allocate secure memory for ") + name + " key",
                            buf.error());
  }
  // The caller's copy is no longer needed; leave zeros in its place.
  memsec::ZeroMemory(key->span());
  // The previous buffer is closed before it is replaced, and any error from its Close is ignored.
  if (slot) (void)slot->Close();
  slot = std::move(*buf);
  return {};
}

void Release(std::unique_ptr<memsec::SecureMemory>& slot, const char* name) {
  // An empty slot returns at once, which is why a second ZeroPrivateKeys call does nothing.
  if (!slot) return;
  if (auto st = slot->CheckCanaries(); !st) {
    common::Logf("⚠️  %s key may have been corrupted before zeroing: %s", name,
                 st.error().Text().c_str());
  }
  (void)slot->Close();
  slot.reset();
}

}  // namespace

ServerIdentity::~ServerIdentity() {
  // Released without the canary report: a holder dropped on an error path
  // must still not leave its keys mapped.
  if (dilithium_) (void)dilithium_->Close();
  if (ed25519_) (void)ed25519_->Close();
}

common::Status ServerIdentity::SetDilithiumPrivateKey(common::SecretBytes* key) {
  return SetKey(dilithium_, key, "Dilithium");
}

common::Status ServerIdentity::SetEd25519PrivateKey(common::SecretBytes* key) {
  return SetKey(ed25519_, key, "Ed25519");
}

common::Status ServerIdentity::VerifyCanaries() const {
  if (dilithium_) {
    if (auto st = dilithium_->CheckCanaries(); !st)
      return common::FailWrap("Dilithium key", st.error());
  }
  if (ed25519_) {
    if (auto st = ed25519_->CheckCanaries(); !st)
      return common::FailWrap("Ed25519 key", st.error());
  }
  return {};
}

void ServerIdentity::ZeroPrivateKeys() {
  Release(dilithium_, "Dilithium");
  Release(ed25519_, "Ed25519");
}

}  // namespace identity
