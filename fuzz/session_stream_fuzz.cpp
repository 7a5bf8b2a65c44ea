// A main-port session's receive side: message records, then legacy or
// padded stream frames, read over a socket pair. The input is a script of
// pieces that the harness seals with the session's client key (so the
// parsers behind the tag check are reached) or passes on raw.
#include <array>
#include <memory>

#include "crypto/crypto.h"
#include "fuzz_util.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"

namespace {

const std::array<uint8_t, 32> kClientKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                            12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                            23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<uint8_t, 32> kServerKey = {};

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void PutU64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void Append(std::string& out, std::span<const uint8_t> b) { out.append(b.begin(), b.end()); }

// Client side sealing: 4 zero bytes and the little-endian counter as nonce.
crypto::Bytes Seal(uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  auto sealed = crypto::ChaCha20Poly1305Seal(kClientKey, nonce, plain, aad);
  if (!sealed) abort();
  return *sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto cfg = std::make_shared<const settings::Settings>(settings::generateDefaults());
  fuzz::Input in(data, size);
  const uint8_t shape = in.Byte();
  const int records = shape & 7;
  const uint8_t pad = in.Byte();
  int64_t padding = 0;
  if (shape & 0x08) padding = 16 * (1 + pad % 8);
  if (shape & 0x10) padding = static_cast<int8_t>(pad) * 64;  // often out of range
  const size_t frame = padding >= 16 && padding <= 4096 ? static_cast<size_t>(padding) : 16;

  // The wire bytes, built from the script.
  std::string wire;
  uint64_t last = 0;  // the session's counter as the harness expects it
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    auto body = in.Bytes(in.Byte());
    switch (op & 3) {
      case 0:
        Append(wire, body);
        break;
      case 1: {  // record
        uint64_t seq = last + 1;
        switch ((op >> 2) & 3) {
          case 1:
            seq = last;
            break;
          case 2:
            seq = last + 1 + (op >> 4);
            break;
          case 3:
            seq = ~uint64_t{0};
            break;
        }
        std::string num;
        PutU64(num, seq);
        auto sealed = Seal(seq, body, std::span(reinterpret_cast<const uint8_t*>(num.data()), 8));
        PutU32(wire, (op & 0x40) ? in.U16() : static_cast<uint32_t>(8 + sealed.size()));
        wire += num;
        Append(wire, sealed);
        if (seq > last) last = seq;
        break;
      }
      case 2: {  // legacy frame
        auto sealed = Seal(++last, body, {});
        if ((op & 0x04) && !sealed.empty()) sealed[op % sealed.size()] ^= 1;
        PutU16(wire, (op & 0x08) ? in.U16() : static_cast<uint16_t>(sealed.size()));
        Append(wire, sealed);
        break;
      }
      case 3: {  // padded frame
        std::vector<uint8_t> plain(frame);
        const size_t n = std::min(body.size(), frame - 2);
        const uint16_t count = (op & 0x04) ? in.U16() : static_cast<uint16_t>(n);
        plain[0] = static_cast<uint8_t>(count >> 8);
        plain[1] = static_cast<uint8_t>(count);
        std::copy_n(body.begin(), n, plain.begin() + 2);
        if (op & 0x08) plain.resize(frame - 1 - (op >> 4));  // wrong plaintext size
        Append(wire, Seal(++last, plain, {}));
        break;
      }
    }
  }

  fuzz::Feed feed(std::move(wire));
  auto s = session::NewWithKeys(feed.near(), kClientKey, kServerKey, 0, cfg);
  if (!s) abort();
  for (int i = 0; i < records; ++i) (void)(*s)->ReadEncrypted(feed.near());
  (*s)->SetPaddingSize(padding);
  std::array<uint8_t, 512> buf;
  for (;;) {
    auto got = (*s)->ReadStream(feed.near(), buf);
    // Every error ends the stream, as it does for the shells.
    if (!got) break;
  }
  (*s)->Close();
  return 0;
}
