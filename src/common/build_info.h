// Facts about the build the code was compiled in.
//
// kSanitizedBuild is true under AddressSanitizer or ThreadSanitizer (the
// NIRV_SANITIZE and NIRV_TSAN builds, with GCC or Clang). Such builds run
// several times slower and keep freed memory in quarantine, so fixed table
// sizes that tests fill on purpose are smaller there, and tests size their
// loads by it instead of by the machine's speed.
#pragma once

namespace common {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace common
