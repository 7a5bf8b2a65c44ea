// Tab completion: command names from a fixed table, paths from the file
// system (read below the session's working directory), the longest common
// beginning, the bell, and the listing on a second Tab within 500 ms.
#include "wisp/completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/text.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

namespace {

// Only a space counts as a trailing blank, not a tab.
bool endsWithBlank(std::string_view line) { return !line.empty() && line.back() == ' '; }

// A path as typed (relative, absolute or "~"-led) turned into one the daemon
// can open: relative paths are the session's, never the daemon's.
std::string resolve(const CompletionContext& ctx, std::string_view path) {
  std::string p(path);
  // Only "~" and "~/…" are expanded, and only when a home is known. For example, "~/src" becomes
  // home + "/src"; "~bob" stays relative to cwd.
  if (!ctx.home.empty() && (p == "~" || p.starts_with("~/"))) p = ctx.home + p.substr(1);
  if (!p.empty() && p[0] == '/') return p;
  // An empty path means the working directory itself.
  return JoinPath(ctx.cwd, p.empty() ? "." : p);
}

bool isDirectory(const CompletionContext& ctx, std::string_view path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as a directory here, unlike Entry::dir.
  return ::stat(resolve(ctx, path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A candidate under the home directory is shown with "~", as the prompt does.
std::string withTilde(const CompletionContext& ctx, const std::string& s) {
  return AbbreviateHome(s, ctx.home);
}

struct Entry {
  std::string name;
  bool dir;  // the entry itself is a directory (a symbolic link is not)
};

// The entries of a directory in name order; false when it cannot be read.
bool readDir(const std::string& path, std::vector<Entry>* out) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN. lstat then decides without following a link, which
    // keeps the rule for dir.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out->push_back({std::move(name), dir});
  }
  ::closedir(d);
  // Byte order, so it is case-sensitive: "Zeta" sorts before "alpha".
  std::sort(out->begin(), out->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The words of the line with `word` replacing the last one, or added after
// them when the line ends with a blank.
std::string withWord(std::string_view line, const std::string& word) {
  // SplitFields drops runs of blanks, so the rebuilt line has single spaces. For example, "ls  fo"
  // with "foo/" gives "ls foo/".
  std::vector<std::string> words = common::SplitFields(line);
  if (endsWithBlank(line) || words.empty()) {
    words.push_back(word);
  } else {
    words.back() = word;
  }
  return joinWords(words);
}

}  // namespace

const std::vector<std::string>& completionCommands() {
  static const std::vector<std::string> kCommands = {
      "cd",    "ls",  "cat",  "rm",    "mkdir",   "touch", "pwd",  "echo", "export",
      "unset", "env", "exit", "clear", "history", "theme", "help", "shell"};
  return kCommands;
}

std::vector<std::string> getCompletions(const CompletionContext& ctx, std::string_view line) {
  std::vector<std::string> words = common::SplitFields(line);
  // An empty or all-blank line offers every command name.
  if (words.empty()) return completionCommands();
  // Returning "cd " makes decideTab complete a bare "cd" to "cd " with the space.
  if (common::TrimSpace(line) == "cd") return {"cd "};
  if (words.size() == 1 && endsWithBlank(line)) return listPathForCompletion(ctx, "");
  if (words.size() == 1) {
    std::vector<std::string> out;
    for (const auto& c : completionCommands()) {
      // Command names match case-sensitively; path prefixes below match without case.
      if (c.starts_with(words[0])) out.push_back(c);
    }
    return out;
  }
  return listPathForCompletion(ctx, line);
}

std::vector<std::string> listPathForCompletion(const CompletionContext& ctx,
                                               std::string_view text) {
  std::string partial;
  // The partial word is the last word, or empty when the text ends with a blank, which lists the
  // whole directory.
  if (!text.empty() && !endsWithBlank(text)) {
    std::vector<std::string> words = common::SplitFields(text);
    if (!words.empty()) partial = words.back();
  }
  if (!partial.empty() && ctx.expand) {
    // A word with ".." expands to nothing: it never completes elsewhere.
    auto expanded = ctx.expand(partial);
    if (!expanded) return {};
    partial = *expanded;
  }

  // A final "." stays a prefix, so that "ls ." offers the hidden entries.
  std::string dir, prefix;
  // Examples: "src/" lists src; "src" lists src when it is a directory; "fo" lists "." with prefix
  // "fo"; "/us" lists "/" with prefix "us"; "a/b/c" lists "a/b" with prefix "c".
  if (partial.empty()) {
    dir = ".";
  } else if (partial.back() == '/' ||
             (isDirectory(ctx, partial) && partial != "." && !partial.ends_with("/."))) {
    dir = partial;
  } else if (auto slash = partial.rfind('/'); slash == std::string::npos) {
    dir = ".";
    prefix = partial;
  } else {
    dir = slash == 0 ? "/" : partial.substr(0, slash);
    prefix = partial.substr(slash + 1);
  }

  std::vector<Entry> entries;
  if (!isDirectory(ctx, dir) || !readDir(resolve(ctx, dir), &entries)) return {};

  const std::string lowPrefix = lower(prefix);
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    // Hidden entries appear only when the typed prefix itself starts with '.'.
    if (e.name[0] == '.' && !prefix.starts_with(".")) continue;
    if (!prefix.empty() && !lower(e.name).starts_with(lowPrefix)) continue;
    std::string cand = withTilde(ctx, JoinPath(dir, e.name));
    if (e.dir) cand += '/';
    out.push_back(std::move(cand));
  }

  std::vector<std::pair<bool, std::string>> keyed;  // (is directory, candidate)
  keyed.reserve(out.size());
  // Directory candidates carry a trailing '/' and resolve expands their "~", so isDirectory sees
  // the real path. Directories sort first, then the rest, each group without case. The stable sort
  // keeps readDir's byte order for names that differ only in case.
  for (auto& c : out) keyed.emplace_back(isDirectory(ctx, c), std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return lower(a.second) < lower(b.second);
  });
  out.clear();
  for (auto& [dirFlag, c] : keyed) out.push_back(std::move(c));
  return out;
}

std::vector<std::string> listDirectoriesOnly(const CompletionContext& ctx, std::string_view dir) {
  std::vector<Entry> entries;
  // Only entries that are directories themselves are kept. Hidden ones and links to directories
  // are skipped.
  if (!readDir(resolve(ctx, dir), &entries)) return {};
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (!e.dir || e.name[0] == '.') continue;
    out.push_back(withTilde(ctx, JoinPath(dir, e.name)));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return out;
}

std::string findCommonPrefix(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return "";
  // The first candidate is cut back until every candidate starts with it, ignoring case. The
  // result keeps the first candidate's case: "Foo/" and "food" give "Foo".
  std::string prefix = candidates[0];
  for (size_t i = 1; i < candidates.size() && !prefix.empty(); ++i) {
    const std::string low = lower(candidates[i]);
    while (!prefix.empty() && !low.starts_with(lower(prefix))) prefix.pop_back();
  }
  return prefix;
}

TabAction decideTab(const CompletionContext& ctx, std::string_view line, int64_t tabCount) {
  TabAction action;
  const std::string trimmed(common::TrimSpace(line));
  const std::vector<std::string> candidates = getCompletions(ctx, line);

  // From the second Tab of a burst, any cd line lists the working directory's subdirectories,
  // whatever follows "cd". With none, the usual rules apply.
  if (tabCount >= 2 && (trimmed == "cd" || line.starts_with("cd "))) {
    std::vector<std::string> dirs = listDirectoriesOnly(ctx, ".");
    if (!dirs.empty()) {
      action.kind = TabAction::kList;
      for (auto& d : dirs) action.listing.push_back(d + "/");
      return action;
    }
  }

  if (candidates.empty()) return action;  // bell

  const std::vector<std::string> words = common::SplitFields(line);
  if (candidates.size() == 1) {
    const std::string& c = candidates[0];
    action.kind = TabAction::kReplaceLine;
    // A lone command candidate for the first word replaces the whole line and adds one space. "cd"
    // becomes "cd ".
    if (trimmed == "cd" || (words.size() == 1 && !endsWithBlank(line))) {
      action.line = c.ends_with(' ') ? c : c + " ";
      return action;
    }
    std::string completed = c;
    // Candidates without a trailing '/' or ' ' get '/' for a directory and ' ' otherwise, so
    // typing can go on directly.
    if (!c.ends_with('/') && !c.ends_with(' ')) completed += isDirectory(ctx, c) ? "/" : " ";
    action.line = withWord(line, completed);
    return action;
  }

  if (tabCount >= 2) {
    action.kind = TabAction::kList;
    for (const auto& c : candidates) {
      std::string shown = c;
      if (shown.ends_with('/')) {
        shown.pop_back();
        // The trailing '/' is kept only when the candidate has another '/' and names a directory.
        // "src/" is listed as "src", and "a/b/" stays as it is.
        if (shown.find('/') != std::string::npos && isDirectory(ctx, shown)) shown += '/';
      }
      action.listing.push_back(std::move(shown));
    }
    return action;
  }

  const std::string prefix = findCommonPrefix(candidates);
  // The prefix is compared with the whole line, not the last word. A prefix that changes nothing
  // rings the bell.
  if (prefix.empty() || prefix == line) return action;  // bell
  action.kind = TabAction::kReplaceLine;
  action.line = withWord(line, prefix);
  return action;
}

void WispShell::handleTabCompletion() {
  // steady_now, when set, replaces the clock so bursts can be timed without real delays.
  const auto now = opts_.steady_now ? opts_.steady_now() : std::chrono::steady_clock::now();
  // A Tab within 500 ms of the last one raises the count; otherwise it restarts at 1.
  tabCount = now - lastTabTime < kTabBurstWindow ? tabCount + 1 : 1;
  lastTabTime = now;

  CompletionContext ctx;
  auto wd = workingDir();
  // When the directory check fails, completion still reads below cwd_.
  ctx.cwd = wd ? *wd : cwd_;
  ctx.home = homeDir();
  ctx.expand = [this](std::string_view p) { return expandPath(p); };

  const std::string line = lineText();
  TabAction action = decideTab(ctx, line, tabCount);
  switch (action.kind) {
    case TabAction::kBell:
      write("\a");
      break;
    case TabAction::kReplaceLine:
      // A completion never takes the line past the cap that typing keeps.
      if (action.line.size() > kMaxLineBytes) {
        write("\a");
        break;
      }
      setLine(action.line);
      refreshLine();
      break;
    case TabAction::kList: {
      std::string out = "\r\n";
      // The listing is printed below the line, then the prompt and the unchanged edit line are
      // written again.
      for (const auto& row : action.listing) out += row + "\r\n";
      out += getPrompt();
      out += line;
      write(out);
      break;
    }
  }
}

}  // namespace wisp
