// Tab completion and the external-command checks, as free functions over
// explicit inputs so that they can be tested without a session.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace wisp {

// The fixed command names that complete as a first word, in table order.
const std::vector<std::string>& completionCommands();

// True when `name` (a final path element) may run; an empty list admits all.
bool isCommandAllowed(std::string_view name, const std::vector<std::string>& allowed);
bool isInteractiveProgram(std::string_view name);

// Where completion looks: relative paths are shown as typed but read below
// `cwd` (the session's working directory); `home` is shown as "~".
struct CompletionContext {
  std::string cwd;
  std::string home;
  // The shell's path expansion ("~" forms; fails for "..").
  std::function<common::Result<std::string>(std::string_view)> expand;
};

std::vector<std::string> getCompletions(const CompletionContext& ctx, std::string_view line);
std::vector<std::string> listPathForCompletion(const CompletionContext& ctx, std::string_view text);
std::vector<std::string> listDirectoriesOnly(const CompletionContext& ctx, std::string_view dir);
std::string findCommonPrefix(const std::vector<std::string>& candidates);

// What one Tab press does to the edit line.
struct TabAction {
  enum Kind { kBell, kReplaceLine, kList } kind = kBell;
  std::string line;                  // kReplaceLine: the new edit line
  std::vector<std::string> listing;  // kList: the rows shown, in order
};

// Decides a Tab press on `line`; `tabCount` is the press's number within
// its burst (1 for the first Tab).
TabAction decideTab(const CompletionContext& ctx, std::string_view line, int64_t tabCount);

// Tabs closer together than this form one burst.
inline constexpr std::chrono::milliseconds kTabBurstWindow{500};

}  // namespace wisp
