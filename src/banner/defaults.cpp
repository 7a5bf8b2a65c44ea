// The built-in banner texts written to a new banner file.
#include "banner/banner.h"

namespace banner {

// Builds the banners used when the file is missing or refused, and written into a new file. Each
// mode's rendered banner lists its own features followed by all nine shared features.
BannerConfig createDefaultConfig() {
  BannerConfig c;
  // LoadLocked takes this 90 as the render width on both default paths.
  c.width = 90;
  c.shared_features = {
      "🔒 ChaCha20-Poly1305 — quantum-resilient authenticated encryption",
      "🔐 SHA3-512 — quantum-resilient hashing",
      "⚡ Argon2id — memory-hard password protection",
      "🚪 Port knocking — pre-auth access control",
      "📦 Fixed-size padding — traffic analysis reduction",
      "⏰ Rate limiting — NIST SP 800-63B aligned",
      "💾 Encrypted key storage — AES-256-GCM + Argon2id",
      "🔑 Session keys derived from ZRK-41 — no key exchange",
      "👤 User index authorization — config/nirv-server/settings.json",
  };
  // Fields in WispConfig order: title, subtitle, features, footnote; this string footnote renders
  // as one row.
  c.wisp["NIRV/2.0-PQ-HYBRID"] = WispConfig{
      "Korvane — Hybrid Post-Quantum Cryptography",
      "NIST Transition Profile",
      {"🔑 X25519 + ML-KEM-1024 (Kyber1024) hybrid key exchange — NIST Category 5",
       "💎 Ed25519 + ML-DSA-87 (Dilithium5) hybrid authentication — NIST Category 5"},
      "Hybrid mode: classical + post-quantum (NIST recommended for transition)",
  };
  // The array footnote renders as two rows; the second element's six leading spaces line it up
  // under the text after "NOTE: ".
  c.wisp["NIRV/2.0-PQ-ONLY"] = WispConfig{
      "Korvane — Post-Quantum Cryptography",
      "High-Assurance / Controlled Use",
      {"🔑 ML-KEM-1024 (Kyber1024) key exchange — NIST Category 5",
       "💎 ML-DSA-87 (Dilithium5) authentication — NIST Category 5",
       "🔐 Pre-shared keys from ZRK-41 — no key exchange needed"},
      nlohmann::json::array({"NOTE: PQ-ONLY PROFILE — pure post-quantum operation",
                             "      Keys derived from ZRK-41 using server index + user index"}),
  };
  // The bash entries use the same two mode keys as wisp, so both lookups succeed for either mode.
  c.bash["NIRV/2.0-PQ-HYBRID"] = BashConfig{"X25519 + ML-KEM-1024 hybrid (NIST Category 5)",
                                            "Ed25519 + ML-DSA-87 hybrid (NIST Category 5)"};
  c.bash["NIRV/2.0-PQ-ONLY"] =
      BashConfig{"ML-KEM-1024 (NIST Category 5)", "ML-DSA-87 (NIST Category 5)"};
  return c;
}

}  // namespace banner
