// The deterministic generator of the NIST PQC submission package (rng.c):
// AES-256 CTR_DRBG without derivation function or reseeding. The NIST
// known-answer files of the post-quantum algorithms draw every random byte
// from it, seeded with each entry's 48-byte seed.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace crypto_test {

class NistDrbg {
 public:
  explicit NistDrbg(std::span<const uint8_t> entropy48) {
    key_.fill(0);
    v_.fill(0);
    Update(entropy48.data());
  }

  // One randombytes() call of the submission package: n bytes, then a state
  // update. Two calls of 32 differ from one call of 64.
  std::vector<uint8_t> Generate(size_t n) {
    std::vector<uint8_t> out;
    std::array<uint8_t, 16> block{};
    while (out.size() < n) {
      Increment();
      Encrypt(v_.data(), block.data());
      const size_t take = std::min<size_t>(16, n - out.size());
      out.insert(out.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(take));
    }
    Update(nullptr);
    return out;
  }

 private:
  void Increment() {
    for (int j = 15; j >= 0; --j) {
      if (++v_[j] != 0) break;
    }
  }

  void Encrypt(const uint8_t* in, uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int len = 0;
    ASSERT_TRUE(ctx);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out, &len, in, 16), 1);
    ASSERT_EQ(len, 16);
  }

  void Update(const uint8_t* provided48) {
    std::array<uint8_t, 48> temp{};
    for (int i = 0; i < 3; ++i) {
      Increment();
      Encrypt(v_.data(), temp.data() + 16 * i);
    }
    if (provided48 != nullptr) {
      for (int i = 0; i < 48; ++i) temp[i] ^= provided48[i];
    }
    std::copy(temp.begin(), temp.begin() + 32, key_.begin());
    std::copy(temp.begin() + 32, temp.end(), v_.begin());
  }

  std::array<uint8_t, 32> key_;
  std::array<uint8_t, 16> v_;
};

}  // namespace crypto_test
