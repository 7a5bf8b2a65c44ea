// The welcome text sent before bash starts, and the bridge's one call site
// into the banner texts.
#include "banner/banner.h"
#include "bash/internal.h"
#include "common/gofmt.h"

namespace bash {

common::Result<BannerTexts> BashBanner(const std::string& protocolMode) {
  auto b = banner::GetBashBanner(protocolMode);
  // The banner error is passed on unchanged; FallbackBannerTexts can supply the lines when no
  // banner text is available.
  if (!b) return common::Fail(b.error());
  return BannerTexts{b->encryption, b->authentication};
}

BannerTexts FallbackBannerTexts(const std::string& protocolMode) {
  // The mode must match this text exactly; any other mode, including an empty one, gets the hybrid
  // pair.
  if (protocolMode == "NIRV/2.0-PQ-ONLY") {
    return {"Kyber1024 (NIST PQC standard)", "Dilithium5 (NIST PQC standard)"};
  }
  return {"X25519 + Kyber1024 Hybrid (NIST compliant)",
          "Ed25519 + Dilithium5 Hybrid (NIST compliant)"};
}

std::string welcomeText(const std::string& header, const std::string& username,
                        const std::string& shortHost, const BannerTexts& texts) {
  // Every line ends in CR LF, so each line starts again at the first column on the client's
  // terminal; the text opens with a blank line.
  std::string w = "\r\n";
  w += header + "\r\n";
  w += "User: " + username + " | Host: " + shortHost + " | Shell: Bash\r\n";
  w += "Session authorized. Starting shell...\r\n";
  w += "Encryption: " + texts.encryption + "\r\n";
  w += "Authentication: " + texts.authentication + "\r\n";
  w += "Rate Limiting: NIST SP 800-63B compliant\r\n";
  w += "Key Storage: AES-256-GCM + Argon2id encrypted\r\n";
  w += "\r\nWelcome to Korvane Server, " + username + "!\r\n";
  w += "Connected to: " + shortHost + "\r\n\r\n";
  return w;
}

}  // namespace bash
