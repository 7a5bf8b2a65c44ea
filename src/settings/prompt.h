// Reading a secret line from a terminal without echo (the master secret and
// passphrase prompts of the entry point).
#pragma once

#include <string>

#include "common/error.h"

namespace settings {

// Reads one line from the terminal open on `fd` with echo switched off (line
// mode, signals on, CR mapped to LF), restoring the terminal afterwards. The
// line is returned without its LF; CR bytes are dropped and a backspace byte
// removes the byte before it. End of input after some text ends the line;
// end of input with no text fails with "EOF"; a descriptor that is no
// terminal fails with the system's error text. The caller wipes the result.
common::Result<std::string> ReadPassword(int fd);

}  // namespace settings
