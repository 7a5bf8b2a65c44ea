#include "common/syserror.h"

#include <cctype>
#include <cstring>

namespace common {

std::string SysErrorText(int err) {
  const char* d = ::strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  std::string s = d;
  // Lower the first letter unless the first word is an acronym ("RPC ...").
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace common
