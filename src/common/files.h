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

// Atomically replaces `path` with `data`; the file gets exactly `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file. A missing file fails with ErrorCode::kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Creates a directory and its parents (like mkdir -p) with `mode` for the
// directories it creates; existing directories are left as they are.
Status MkdirAll(const std::string& path, mode_t mode);

// True when a file system entry exists at `path` (lstat semantics).
bool PathExists(const std::string& path);

}  // namespace common
