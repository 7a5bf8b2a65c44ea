// Text of a system error number in the daemon's style.
//
// The daemon's error texts follow Go's, whose system error texts are lower
// case ("connection refused", "no such file or directory"); glibc's
// descriptions start with a capital. Use this wherever an errno becomes text.
// Thread-safe (no shared buffer, unlike strerror).
#pragma once

#include <string>

namespace common {

// "no such file or directory" for ENOENT; "errno N" for unknown numbers.
std::string SysErrorText(int err);

}  // namespace common
