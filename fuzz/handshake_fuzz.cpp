// The main-port handshake records after the keys are known: user name,
// password, protocol and padding requests, then the first stream frames
// under the negotiated framing, all over a socket pair. The input is a list
// of records that the harness seals as a client would (so every parser
// behind the tag check is reached), then raw stream bytes.
#include <array>
#include <memory>

#include "common/text.h"
#include "crypto/crypto.h"
#include "fuzz_util.h"
#include "server/negotiation.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"
#include "validation/validation.h"

namespace {

const std::array<uint8_t, 32> kClientKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const std::array<uint8_t, 32> kServerKey = {};

std::string Text(const session::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto cfg = std::make_shared<const settings::Settings>(settings::generateDefaults());
  fuzz::Input in(data, size);
  // Up to four records of up to 255 bytes each, then the stream bytes.
  std::string wire;
  const int records = in.Byte() % 5;
  for (int i = 0; i < records; ++i)
    wire += fuzz::SealedRecord(kClientKey, i + 1, in.Bytes(in.Byte()));
  auto rest = in.Rest();
  wire.append(rest.begin(), rest.end());

  fuzz::Feed feed(std::move(wire));
  common::Conn& conn = feed.near();
  auto made = session::NewWithKeys(conn, kClientKey, kServerKey, 0, cfg);
  if (!made) abort();
  session::EncryptedSession& s = **made;

  // The same steps and checks as the server's handshake.
  auto user = s.ReadEncrypted(conn);
  if (!user) return 0;
  if (!validation::ValidateUsername(std::string(common::TrimUnicodeSpace(Text(*user))))) return 0;
  if (!s.ReadEncrypted(conn)) return 0;
  std::string mode = cfg->encryption.protocol_version;
  if (auto req = s.ReadEncrypted(conn)) {
    mode = server::ChooseProtocolMode(common::TrimUnicodeSpace(Text(*req)), mode);
  }
  s.SetProtocolMode(mode);
  int64_t padding = cfg->encryption.padding_size_bytes;
  if (auto req = s.ReadEncrypted(conn)) {
    padding = server::ChoosePaddingSize(common::TrimUnicodeSpace(Text(*req)), padding);
  }
  s.SetPaddingSize(padding);
  std::array<uint8_t, 256> buf;
  while (s.ReadStream(conn, buf)) {
  }
  s.Close();
  return 0;
}
