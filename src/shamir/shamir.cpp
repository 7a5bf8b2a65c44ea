#include "shamir/shamir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <numeric>
#include <random>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/syserror.h"
#include "crypto/crypto.h"
#include "shamir/gf256.h"

namespace shamir {
namespace {

// Value at x of the polynomial with the given coefficients (constant first).
uint8_t Evaluate(std::span<const uint8_t> coeffs, uint8_t x) {
  if (x == 0) return coeffs[0];
  uint8_t out = coeffs[coeffs.size() - 1];
  for (size_t i = coeffs.size() - 1; i-- > 0;) out = gf256::Mul(out, x) ^ coeffs[i];
  return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return d + name;
  return d + "/" + name;
}

// common::WriteFileAtomic stages a file as "<name>.tmp-XXXXXXXX" (eight hex
// digits). Such a leftover from a crash also starts with the share prefix, but
// it is not a share: counting it could mix a stale share into the rebuild.
bool IsStagingName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() < kMark.size() + 8) return false;
  std::string_view tail = name.substr(name.size() - 8);
  if (name.substr(name.size() - 8 - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(tail.begin(), tail.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Values at x of the polynomials through the given shares (equal lengths,
// distinct x coordinates): at 0 the secret, at a share's x that share's
// bytes when the share lies on them.
common::SecretBytes Interpolate(std::span<const common::SecretBytes> shares, uint8_t x) {
  const size_t len = shares[0].size();
  // The Lagrange basis depends only on the public x coordinates.
  std::vector<uint8_t> basis(shares.size());
  for (size_t i = 0; i < shares.size(); i++) {
    const uint8_t xi = shares[i][len - 1];
    uint8_t b = 1;
    for (size_t j = 0; j < shares.size(); j++) {
      if (i == j) continue;
      const uint8_t xj = shares[j][len - 1];
      b = gf256::Mul(b, gf256::Div(x ^ xj, xi ^ xj));
    }
    basis[i] = b;
  }
  common::SecretBytes out(len - 1);
  for (size_t k = 0; k + 1 < len; k++) {
    uint8_t acc = 0;
    for (size_t i = 0; i < shares.size(); i++) acc ^= gf256::Mul(shares[i][k], basis[i]);
    out[k] = acc;
  }
  return out;
}

// True when `share` lies on the polynomials through `basis` (whose secret
// is `secret`): a share of another length, or one that disagrees in any
// byte, was damaged or belongs to another split.
bool OnPolynomials(std::span<const common::SecretBytes> basis, const common::SecretBytes& share) {
  const size_t len = basis[0].size();
  if (share.size() != len) return false;
  common::SecretBytes at = Interpolate(basis, share[len - 1]);
  bool same = true;
  for (size_t k = 0; k + 1 < len; k++) same &= at[k] == share[k];
  return same;
}

// Calls visit with each subset of `k` out of `n` indices in lexical order
// until it returns true; returns whether it did.
bool ForEachSubset(size_t n, size_t k, const std::function<bool(std::span<const size_t>)>& visit) {
  if (k == 0 || k > n) return false;
  std::vector<size_t> idx(k);
  std::iota(idx.begin(), idx.end(), size_t{0});
  for (;;) {
    if (visit(idx)) return true;
    size_t i = k;
    while (i > 0 && idx[i - 1] == n - k + (i - 1)) i--;
    if (i == 0) return false;
    idx[i - 1]++;
    for (size_t j = i; j < k; j++) idx[j] = idx[j - 1] + 1;
  }
}

// Removes a directory of plain files (a staging directory of our own).
void RemoveTree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") ::unlink(JoinPath(dir, std::string(name)).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

common::Error RenameError(const std::string& from, const std::string& to, int err) {
  return common::Error(common::Sprintf("rename %s %s: %s", from.c_str(), to.c_str(),
                                       common::SysErrorText(err).c_str()));
}

// Puts the complete set at `staging` in place of `dir`. An existing `dir`
// moves to `aside`. The new set first takes the name `aside` and is then
// exchanged with `dir` in one atomic step, so that at every moment the
// share directory's name holds a whole set, and a staging name
// ("<dir>.new-XXXXXX") only ever holds a set cut short, which a later start
// may remove. Where the file system has no atomic exchange, two renames do
// it (a stop between them leaves the old set at `aside` and the new one at
// its staging name). Returns where the old set ended up ("" when there was
// none).
common::Result<std::string> Install(const std::string& staging, const std::string& dir,
                                    const std::string& aside) {
  auto failed = [&](const common::Error& e) {
    return common::FailWrap(
        common::Sprintf("failed to put share directory %s in place", dir.c_str()), e);
  };
  if (aside.empty()) {
    if (::rename(staging.c_str(), dir.c_str()) != 0)
      return failed(RenameError(staging, dir, errno));
    SyncDir(common::DirName(dir));
    return std::string();
  }
  if (::rename(staging.c_str(), aside.c_str()) != 0) {
    return failed(RenameError(staging, aside, errno));
  }
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    SyncDir(common::DirName(dir));
    return aside;
  }
  const int err = errno;
  // Back under its staging name, where the caller's clean-up finds it.
  if (::rename(aside.c_str(), staging.c_str()) != 0) {
    return failed(RenameError(aside, staging, errno));
  }
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
    return failed(RenameError(aside, dir, err));
  }
  if (::rename(dir.c_str(), aside.c_str()) != 0) return failed(RenameError(dir, aside, errno));
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    const int e = errno;
    (void)::rename(aside.c_str(), dir.c_str());  // put the old set back
    return failed(RenameError(staging, dir, e));
  }
  SyncDir(common::DirName(dir));
  return aside;
}

// mkdtemp's six characters after "<share dir>.new-".
bool IsSplitStagingName(std::string_view name, std::string_view share_dir_name) {
  constexpr std::string_view kMark = ".new-";
  constexpr size_t kRandom = 6;
  if (!name.starts_with(share_dir_name)) return false;
  name.remove_prefix(share_dir_name.size());
  if (!name.starts_with(kMark) || name.size() != kMark.size() + kRandom) return false;
  name.remove_prefix(kMark.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Removes a staging directory of plain files without following a link in
// it or at its name. Fails when anything stays (a subdirectory that a split
// never makes, or a permission problem).
common::Status RemoveStagingDir(const std::string& parent, const std::string& name) {
  const std::string path = JoinPath(parent, name);
  auto sys = [&](const char* op, int err) {
    return common::Fail(
        common::Sprintf("%s %s: %s", op, path.c_str(), common::SysErrorText(err).c_str()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sys("open", errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return sys("open", err);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names) {
    if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      ::closedir(d);
      return sys("remove", err);
    }
  }
  ::closedir(d);
  if (::rmdir(path.c_str()) != 0) return sys("remove", errno);
  return {};
}

// A share set is nine files; the subset search is bounded so that a
// directory flooded with share-named files cannot stall the start.
constexpr size_t kMaxSearchedShares = 24;

}  // namespace

common::Result<std::vector<common::SecretBytes>> Split(std::span<const uint8_t> secret, int parts,
                                                       int threshold) {
  if (parts < threshold) return common::Fail("parts cannot be less than threshold");
  if (parts > 255) return common::Fail("parts cannot exceed 255");
  if (threshold < 2) return common::Fail("threshold must be at least 2");
  if (secret.empty()) return common::Fail("cannot split an empty secret");

  // The x coordinates need only be distinct and non-zero; they are public.
  std::vector<uint8_t> xs(255);
  std::iota(xs.begin(), xs.end(), static_cast<uint8_t>(1));
  std::mt19937 gen(std::random_device{}());
  std::shuffle(xs.begin(), xs.end(), gen);

  std::vector<common::SecretBytes> shares;
  shares.reserve(static_cast<size_t>(parts));
  for (int i = 0; i < parts; i++) {
    shares.emplace_back(secret.size() + 1);
    shares.back()[secret.size()] = xs[static_cast<size_t>(i)];
  }
  common::SecretBytes coeffs(static_cast<size_t>(threshold));
  for (size_t k = 0; k < secret.size(); k++) {
    coeffs[0] = secret[k];
    if (auto st = crypto::RandomBytes(coeffs.span().subspan(1)); !st) {
      return common::FailWrap("failed to generate polynomial", st.error());
    }
    for (auto& share : shares) share[k] = Evaluate(coeffs.span(), share[secret.size()]);
  }
  return shares;
}

common::Result<common::SecretBytes> Combine(std::span<const common::SecretBytes> shares) {
  if (shares.size() < 2) {
    return common::Fail("less than two parts cannot be used to reconstruct the secret");
  }
  const size_t len = shares[0].size();
  if (len < 2) return common::Fail("parts must be at least two bytes");
  for (const auto& s : shares) {
    if (s.size() != len) return common::Fail("all parts must be the same length");
  }
  bool seen[256] = {};
  for (const auto& s : shares) {
    uint8_t x = s[len - 1];
    if (seen[x]) return common::Fail("duplicate part detected");
    seen[x] = true;
  }
  return Interpolate(shares, 0);
}

Manager::Manager(std::string config_dir, int server_index)
    : config_dir_(std::move(config_dir)),
      server_index_(server_index),
      total_shares_(kTotalShares),
      threshold_(kThreshold) {}

std::string Manager::ShareDir() const {
  return JoinPath(config_dir_, common::Sprintf(".bootstrap_%07d", server_index_));
}

std::string Manager::SharePrefix() const {
  return common::Sprintf(".bootstrap_%07d.json.share", server_index_);
}

std::string Manager::SharePath(int i) const {
  return JoinPath(ShareDir(), SharePrefix() + std::to_string(i));
}

common::Result<std::vector<std::string>> Manager::Split(std::span<const uint8_t> secret,
                                                        std::span<const BesideFile> beside,
                                                        const std::string& aside,
                                                        std::string* old_set_at) const {
  const std::string dir = ShareDir();
  const bool replacing = common::PathExists(dir);
  if (replacing && aside.empty()) {
    return common::Fail(common::Sprintf("share directory %s exists", dir.c_str()));
  }
  auto shares = shamir::Split(secret, total_shares_, threshold_);
  if (!shares) return common::FailWrap("failed to split secret", shares.error());

  // The new set is built under a name of its own; whatever goes wrong
  // before it is in place takes it away again.
  if (auto st = common::MkdirAll(common::DirName(dir), 0700); !st) {
    return common::FailWrap(common::Sprintf("failed to create share directory %s", dir.c_str()),
                            st.error());
  }
  std::string staging = dir + ".new-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    return common::FailWrap(common::Sprintf("failed to create share directory %s", dir.c_str()),
                            common::Error(common::Sprintf("mkdir %s: %s", staging.c_str(),
                                                          common::SysErrorText(errno).c_str())));
  }
  struct Cleanup {
    const std::string& path;
    bool armed = true;
    ~Cleanup() {
      if (armed) RemoveTree(path);
    }
  } cleanup{staging};

  const std::string prefix = SharePrefix();
  for (const auto& f : beside) {
    if (auto st = common::WriteFileAtomic(JoinPath(staging, f.name), f.data, 0600); !st) {
      return common::FailWrap(common::Sprintf("failed to write %s", f.name.c_str()), st.error());
    }
  }
  for (int i = 1; i <= total_shares_; i++) {
    std::string text = crypto::Base64Encode((*shares)[static_cast<size_t>(i - 1)].span());
    auto st = common::WriteFileAtomic(JoinPath(staging, prefix + std::to_string(i)), text, 0600);
    common::SecureWipe(text);
    if (!st) return common::FailWrap(common::Sprintf("failed to write share %d", i), st.error());
  }

  auto placed = Install(staging, dir, replacing ? aside : std::string());
  if (!placed) return common::Fail(placed.error());
  cleanup.armed = false;
  if (old_set_at != nullptr) *old_set_at = *placed;
  std::vector<std::string> paths;
  for (int i = 1; i <= total_shares_; i++) paths.push_back(SharePath(i));
  return paths;
}

common::Result<std::vector<std::string>> Manager::SplitString(std::string_view secret,
                                                              std::span<const BesideFile> beside,
                                                              const std::string& aside,
                                                              std::string* old_set_at) const {
  return Split(crypto::AsBytes(secret), beside, aside, old_set_at);
}

std::vector<std::string> Manager::ListShareFiles() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(ShareDir().c_str());
  if (d == nullptr) return names;
  const std::string prefix = SharePrefix();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.starts_with(prefix) && !IsStagingName(name)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

common::Result<Manager::Decoded> Manager::ReadShares() const {
  const std::string dir = ShareDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    return common::Fail(common::Sprintf("share directory not found: %s", dir.c_str()),
                        common::ErrorCode::kNotFound);
  }
  auto names = ListShareFiles();
  if (static_cast<int>(names.size()) < threshold_) {
    return common::Fail(common::Sprintf("insufficient shares: need at least %d, found %d",
                                        threshold_, static_cast<int>(names.size())));
  }
  Decoded out;
  for (const auto& name : names) {
    auto text = common::ReadFile(JoinPath(dir, name));
    if (!text) {
      out.unreadable.push_back(name);
      continue;
    }
    // Line breaks are not part of the encoding; a share saved by an editor
    // with a final line feed still decodes.
    std::string clean;
    for (char c : *text) {
      if (c != '\n' && c != '\r') clean.push_back(c);
    }
    common::SecureWipe(*text);
    auto raw = crypto::Base64Decode(clean);
    common::SecureWipe(clean);
    if (!raw) {
      out.unreadable.push_back(name);
      continue;
    }
    out.names.push_back(name);
    out.shares.emplace_back(std::span<const uint8_t>(*raw));
    common::SecureWipe(*raw);
  }
  if (static_cast<int>(out.shares.size()) < threshold_) {
    return common::Fail(common::Sprintf("insufficient valid shares: need %d, have %d", threshold_,
                                        static_cast<int>(out.shares.size())));
  }
  return out;
}

common::Result<common::SecretBytes> Manager::Combine() const {
  auto decoded = ReadShares();
  if (!decoded) return common::Fail(decoded.error());
  auto secret = shamir::Combine(decoded->shares);
  if (!secret) return common::FailWrap("failed to reconstruct secret", secret.error());
  return std::move(*secret);
}

common::Result<Recovery> Manager::CombineChecked(const Acceptor& accept) const {
  auto decoded = ReadShares();
  if (!decoded) return common::Fail(decoded.error());
  Recovery out;
  out.bad = decoded->unreadable;
  for (int i = 1; i <= total_shares_; i++) {
    const std::string name = SharePrefix() + std::to_string(i);
    if (std::ranges::find(decoded->names, name) == decoded->names.end() &&
        std::ranges::find(decoded->unreadable, name) == decoded->unreadable.end()) {
      out.missing.push_back(name);
    }
  }
  // A share needs a value byte and its x coordinate; an emptied file
  // decodes to nothing.
  std::vector<std::string> names;
  std::vector<common::SecretBytes> shares;
  for (size_t i = 0; i < decoded->shares.size(); i++) {
    if (decoded->shares[i].size() < 2) {
      out.bad.push_back(decoded->names[i]);
    } else {
      names.push_back(decoded->names[i]);
      shares.push_back(std::move(decoded->shares[i]));
    }
  }
  out.readable = static_cast<int>(shares.size());

  // All shares at once first: when that is accepted, every share lies on
  // the polynomials it came from.
  if (auto all = shamir::Combine(shares); all && accept(all->span())) {
    out.secret = std::move(*all);
    std::sort(out.bad.begin(), out.bad.end());
    return out;
  }
  if (shares.size() > kMaxSearchedShares) return out;
  // Damage in two shares can cancel out in the secret of a subset that
  // holds both, so the first accepted subset need not be a good one. Of the
  // subsets that give the accepted secret, the one whose polynomials the
  // most shares lie on names the damaged shares (exactly for up to three).
  std::vector<bool> best_on;
  size_t best_count = 0;
  ForEachSubset(shares.size(), static_cast<size_t>(threshold_), [&](std::span<const size_t> pick) {
    std::vector<common::SecretBytes> subset;
    for (size_t i : pick) subset.push_back(shares[i]);
    auto secret = shamir::Combine(subset);
    if (!secret) return false;
    if (out.secret) {
      if (!std::ranges::equal(secret->span(), out.secret->span())) return false;
    } else {
      if (!accept(secret->span())) return false;
      out.secret = std::move(*secret);
    }
    std::vector<bool> on(shares.size());
    size_t count = 0;
    for (size_t i = 0; i < shares.size(); i++) {
      on[i] = OnPolynomials(subset, shares[i]);
      count += on[i] ? 1 : 0;
    }
    if (count > best_count) {
      best_count = count;
      best_on = std::move(on);
    }
    return false;  // every subset is looked at
  });
  if (!out.secret) return out;
  for (size_t i = 0; i < shares.size(); i++) {
    if (!best_on[i]) out.bad.push_back(names[i]);
  }
  std::sort(out.bad.begin(), out.bad.end());
  return out;
}

common::Result<std::string> Manager::CombineString() const {
  auto secret = Combine();
  if (!secret) return common::Fail(secret.error());
  return std::string(reinterpret_cast<const char*>(secret->data()), secret->size());
}

StagingCleanup Manager::RemoveStaging() const {
  StagingCleanup out;
  const std::string dir = ShareDir();
  const std::string parent = common::DirName(dir);
  const std::string base = dir.substr(dir.rfind('/') + 1);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (IsSplitStagingName(name, base)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = JoinPath(parent, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // not ours
    if (auto removed = RemoveStagingDir(parent, name); removed) {
      out.removed.push_back(path);
    } else {
      out.failed.push_back(removed.error());
    }
  }
  if (!out.removed.empty()) SyncDir(parent);
  return out;
}

bool Manager::Exists() const {
  struct stat st {};
  if (::stat(ShareDir().c_str(), &st) != 0 && errno == ENOENT) return false;
  return static_cast<int>(ListShareFiles().size()) >= threshold_;
}

}  // namespace shamir
