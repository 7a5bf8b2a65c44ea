// Start-up repair of the audit files after a torn write (a crash or a full
// disk in the middle of an append).
//
// Every audit file is a sequence of whole lines. A file that does not end
// in a line feed has a torn last line: appending the next record to it
// would glue two records into one unparseable line and break the chain for
// every later record. At open, such a tail is moved to a side file
// "<file>.torn-YYYYMMDD-HHMMSS" (UTC; "-1", "-2", ... appended when taken)
// and the file is cut back to its last whole line, with one warning, so the
// chain continues from the last whole record. HealOutOfStep then brings the
// three files back to one record each, so line n of the integrity log keeps
// matching chain line n.
//
// Thread safety: start-up only, under the log directory's lock and before
// the logger writes its first record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace audit {

// Moves the torn tail of the file at path aside and cuts the file back.
// Returns whether anything was cut; a missing or empty file, or one that
// ends in a line feed, is left alone.
common::Result<bool> RepairTornTail(const std::string& path);

// The hexadecimal HMAC of a chain line, its line feed included.
using LineMac = std::function<std::string(std::string_view line_with_lf)>;

// Brings the three audit files back into step after a stop between the
// appends of one record (chain file, then audit log, then integrity log) or
// after one of them lost a torn last line. Only the last record can be out
// of step: every record is flushed before the next one starts.
//  - An integrity line past the chain's last record (whose chain line was
//    lost) is moved aside.
//  - A last chain record without its integrity line is moved aside, from
//    the audit log too when it holds it: the daemon attests only records it
//    saw written whole, never one it finds on disk at start-up.
//  - An audit log one attested record behind the current chain file gets
//    that line; one a line ahead has that line moved aside.
// Each repair logs one warning and keeps what it moves in a side file
// ("<file>.torn-..."). Files apart in any other way (more than one record,
// another key) are left as they are, with a warning. A chain ending in a
// line that is no chain record is left to CheckLastRecord.
// `chain_files` are the chain files in order, the current one last;
// `log_path` may be the current chain file itself (nothing to compare).
common::Status HealOutOfStep(const std::vector<std::string>& chain_files,
                             const std::string& log_path, const std::string& integrity_path,
                             const LineMac& mac);

// Reports, with one warning, a log whose last line is not a chain record
// (garbage appended after the last record).
void CheckLastRecord(const std::string& path);

}  // namespace audit
