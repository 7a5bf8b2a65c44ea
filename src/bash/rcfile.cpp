// The child's surroundings: home directory, environment and the temporary rc
// file that sets the prompt and sources the user's own ~/.bashrc.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bash/internal.h"
#include "common/gofmt.h"
#include "common/syserror.h"

// The process environment: a null-terminated array of "NAME=value" strings, read by DaemonEnviron.
extern char** environ;

namespace bash {
namespace {

// Whether the path exists; a failure other than "does not exist" is an
// error, so a home the bridge cannot use is never handed on as if it could.
common::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // errno is saved at once, because building the message text could change it.
  const int err = errno;
  if (err == ENOENT) return false;
  return common::Fail("stat " + path + ": " + common::SysErrorText(err));
}

// The account database's home directory for name; nullopt when the name is
// unknown or the lookup fails.
std::optional<std::string> PasswdHome(const std::string& name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The buffer starts at the size sysconf suggests, or 16384 when it gives none. Each ERANGE
  // doubles it, so with 16384 the eighth and last try uses 2,097,152 bytes; if that still fails,
  // the result is nullopt.
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  for (int tries = 0; tries < 8; tries++) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    // getpwnam_r returns 0 with found null for an unknown name. Any other error is treated the
    // same way, so the caller falls back to daemonHome.
    if (rc != 0 || found == nullptr) return std::nullopt;
    // A null pw_dir becomes "", whose stat fails with ENOENT, so getUserHomeDir then uses the
    // fallback.
    return std::string(found->pw_dir != nullptr ? found->pw_dir : "");
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> DaemonEnviron() {
  std::vector<std::string> out;
  // A null environ gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    // The name must be followed directly by '=', so for "HOME" the entry "HOMEDIR=x" does not
    // match, "HOME=" matches with an empty value, and a later match replaces an earlier one.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

std::string shortHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zero-filled buffer and the length one short of its size keep a terminating NUL even if the
  // name is truncated. "alpha.lan" becomes "alpha".
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string host(buf);
  if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  return host;
}

common::Result<std::string> getUserHomeDir(const std::string& username,
                                           const std::string& daemonHome) {
  const std::string candidate = "/home/" + username;
  auto exists = Exists(candidate);
  if (!exists) return common::Fail(exists.error());
  if (*exists) return candidate;
  // The fallback applies both when the account database has no entry and when the entry's
  // directory does not exist; an error from stat is returned instead.
  const std::string fallback = daemonHome.empty() ? "/tmp" : daemonHome;
  auto entry = PasswdHome(username);
  if (!entry) return fallback;
  exists = Exists(*entry);
  if (!exists) return common::Fail(exists.error());
  return *exists ? *entry : fallback;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Each quote closes the word, adds an escaped quote and reopens it: "it's" becomes 'it'\''s',
    // and "" becomes ''.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string rcFileText(const std::string& username, const std::string& home,
                       const std::string& term, const std::string& shortHost) {
  std::string t;
  t += "#!/bin/bash\n";
  t += "# NIRV Custom Bash Configuration\n";
  // Quoting keeps spaces, $ and backquotes in these values from being expanded when bash reads the
  // file.
  t += "export USER=" + ShellQuote(username) + "\n";
  t += "export HOME=" + ShellQuote(home) + "\n";
  t += "export SHELL=/bin/bash\n";
  t += "export TERM=" + ShellQuote(term) + "\n";
  t += "export SHORT_HOST=" + ShellQuote(shortHost) + "\n";
  t += "\n";
  t += "# Colored prompt\n";
  t += "PS1='\\[\\033[01;32m\\]\\u@\\h\\[\\033[00m\\]:\\[\\033[01;34m\\]\\w\\[\\033[00m\\]\\$ '\n";
  t += "PROMPT_COMMAND=\n";
  t += "\n";
  t += "# Source user's bashrc if it exists\n";
  // ~ expands through HOME, which the file has just exported, so the user's ~/.bashrc is looked
  // for in the home directory chosen for the session.
  t += "if [ -f ~/.bashrc ]; then\n";
  t += "    source ~/.bashrc\n";
  t += "fi\n";
  return t;
}

common::Result<std::string> createTempBashrc(const std::string& username, const std::string& home,
                                             const std::string& shortHost,
                                             const settings::Settings& settings,
                                             const std::string& tempDir) {
  const std::string& prefix = settings.bash.temp_rcfile_prefix;
  // The prefix names a file inside the temporary directory, never a path.
  if (prefix.find('/') != std::string::npos) {
    return common::Fail(
        common::Sprintf("createtemp %s: pattern contains path separator", prefix.c_str()),
        common::ErrorCode::kInvalid);
  }
  // A trailing slash is dropped so the path has no double slash: "/tmp/" gives
  // "/tmp/<prefix>XXXXXX", and "/" stays as it is and gives "/<prefix>XXXXXX".
  std::string dir = tempDir.empty() ? "/tmp" : tempDir;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string pattern = (dir == "/" ? "" : dir) + "/" + prefix + "XXXXXX";
  std::string path = pattern;
  // mkostemp creates the name exclusively (O_EXCL) with mode 0600.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return common::Fail("open " + pattern + ": " + common::SysErrorText(errno));
  }
  // Every failure after creation closes the descriptor and removes the file, so a failed call
  // leaves no rc file behind.
  auto discard = [&](const std::string& text) {
    ::close(fd);
    ::unlink(path.c_str());
    return common::Fail(text);
  };
  // The mode is set explicitly, so the file is 0600 whatever mode it was created with.
  if (::fchmod(fd, 0600) != 0) return discard("chmod " + path + ": " + common::SysErrorText(errno));
  const std::string text = rcFileText(username, home, settings.bash.term, shortHost);
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0) return discard("write " + path + ": " + common::SysErrorText(errno));
  // The text must arrive in a single write; a partial write is treated as failure and the file is
  // removed.
  if (static_cast<size_t>(n) != text.size()) return discard("write " + path + ": short write");
  if (::close(fd) != 0) {
    // errno is saved before unlink, which could overwrite it.
    int err = errno;
    ::unlink(path.c_str());
    return common::Fail("close " + path + ": " + common::SysErrorText(err));
  }
  return path;
}

std::vector<std::string> childEnv(const std::string& username, const std::string& home,
                                  const std::string& clientAddr, const std::string& localAddr,
                                  const std::string& protocolMode,
                                  const std::vector<std::string>& daemonEnv) {
  // The bridge's entries come first and the daemon's are appended after them, so a name set in
  // both appears twice in the list.
  std::vector<std::string> env = {
      "USER=" + username,
      "HOME=" + home,
      "SHELL=/bin/bash",
      "TERM=xterm-256color",
      "COLORTERM=truecolor",
      "SSH_CLIENT=" + clientAddr,
      "SSH_CONNECTION=" + clientAddr + " " + localAddr,
      "QUANTUM_RESISTANT=true",
      "NIRV_PROTOCOL_MODE=" + protocolMode,
      "PROMPT_COMMAND=",
      "PS1=\\[\\e[32m\\]\\u@\\h\\[\\e[0m\\]:\\[\\e[34m\\]\\w\\[\\e[0m\\]\\$ ",
      "PS2=> ",
      "PS4=+ ",
      "BASH_ENV=",
      "ENV=",
  };
  for (const auto& e : daemonEnv) {
    // The key service token is the daemon's alone.
    if (e.rfind("ZRK41_TOKEN=", 0) == 0 || e == "ZRK41_TOKEN") continue;
    env.push_back(e);
  }
  return env;
}

}  // namespace bash
