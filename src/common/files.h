// File helpers for records the daemon must not lose.
//
// WriteFileAtomic writes to a temporary file in the same directory, fsyncs
// it, renames it over the target and fsyncs the directory, so a crash leaves
// either the old file or the new one, never a half-written one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The atomic writers stage data in "<path>.tmp-" followed by eight hex
// digits: a target whose name leaves fewer bytes than this below the file
// system's longest name cannot be written.
inline constexpr size_t kAtomicTempSuffixBytes = 13;

// Atomically replaces `path` with `data`; the file gets exactly `mode`.
// `failed`, when given, is set to the step a failure came from.
enum class AtomicWriteStep { kWrite, kChmod, kRename };
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       AtomicWriteStep* failed = nullptr);

// WriteFileAtomic for files that keep the usual create-or-truncate rule on
// modes: an existing regular file keeps its mode; a new one gets `mode`
// without the bits of the process's file-creation mask.
Status WriteFileKeepingMode(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file. A missing file fails with ErrorCode::kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Reads a whole file that a user or an operator may point anywhere (a
// history, theme, help or banner file): a regular file of at most
// `max_bytes`. Anything else is refused without reading more than
// max_bytes + 1 bytes, with ErrorCode::kInvalid and a text that names the
// file and the cap: "<path>: not a regular file; not read" or "<path>:
// larger than the cap of <max_bytes> bytes; not read". A FIFO is refused
// without waiting for a writer. A missing file fails with
// ErrorCode::kNotFound; a directory, as ReadFile fails on one ("read
// <path>: is a directory").
Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes);

// Creates a directory and its parents (like mkdir -p) with `mode` for the
// directories it creates; existing directories are left as they are.
Status MkdirAll(const std::string& path, mode_t mode);

// True when a file system entry exists at `path` (lstat semantics).
bool PathExists(const std::string& path);

// Writes all of `data` to `fd`, going on after short writes and EINTR. On
// failure the text is the system error's and errno is left as the failing
// write set it; how much was written is then unknown.
Status WriteAll(int fd, std::string_view data);

// The directory part of a path: everything before the last '/', "." for a
// bare name and "/" for an entry of the root directory.
std::string DirName(const std::string& path);

// `dir` and `name` joined with one '/': a '/' that ends `dir` is not doubled,
// and an empty `dir` gives `name` alone.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace common
