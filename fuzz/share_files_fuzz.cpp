// The share files of a master mnemonic: the input is split at NUL bytes into
// up to twelve files in the share directory, which are then combined, as a
// whole and by the restore's search for five good shares.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fuzz_util.h"
#include "shamir/shamir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const shamir::Manager manager(fuzz::ScratchDir(), 42);
  std::error_code ec;
  std::filesystem::remove_all(manager.ShareDir(), ec);
  std::filesystem::create_directories(manager.ShareDir(), ec);
  std::string_view rest = fuzz::Text(data, size);
  for (int i = 1; i <= 12 && !rest.empty(); ++i) {
    const size_t cut = std::min(rest.find('\0'), rest.size());
    std::ofstream out(manager.SharePath(i), std::ios::binary | std::ios::trunc);
    out.write(rest.data(), static_cast<std::streamsize>(cut));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  (void)manager.Exists();
  if (auto secret = manager.CombineString()) common::SecureWipe(*secret);
  // The restore's search over subsets; a stand-in for the fingerprint check
  // accepts what looks like a mnemonic (lower-case words and spaces), which
  // a wrong combination almost never gives.
  (void)manager.CombineChecked([](std::span<const uint8_t> secret) {
    return !secret.empty() && std::all_of(secret.begin(), secret.end(), [](uint8_t c) {
      return c == ' ' || (c >= 'a' && c <= 'z');
    });
  });
  return 0;
}
