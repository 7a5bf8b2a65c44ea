// Start-up repair of the audit files after a torn write (a crash or a full
// disk in the middle of an append).
//
// Every audit file is a sequence of whole lines. A file that does not end
// in a line feed has a torn last line: appending the next record to it
// would glue two records into one unparseable line and break the chain for
// every later record. At open, such a tail is moved to a side file
// "<file>.torn-YYYYMMDD-HHMMSS" (UTC; "-1", "-2", ... appended when taken)
// and the file is cut back to its last whole line, with one warning, so the
// chain continues from the last whole record. An integrity line that
// attested a record lost that way is moved aside too, so line n of the
// integrity log keeps matching chain line n.
//
// Thread safety: start-up only, before the logger's descriptors exist.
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

// After the chain lost its torn last record: when the integrity log's last
// line does not attest the chain's last whole record but the line before
// it does (or the chain holds no record at all and the integrity log one
// line), that last line attested the lost record and is moved aside.
// `chain_files` are the chain files in order, the current one last.
common::Status DropIntegrityOfLostRecord(const std::vector<std::string>& chain_files,
                                         const std::string& integrity_path, const LineMac& mac);

// Reports, with one warning, a log whose last line is not a chain record
// (garbage appended after the last record).
void CheckLastRecord(const std::string& path);

}  // namespace audit
