// The keyboard escapes of terminal mode, with ssh's rules: "~" is an escape
// only as the first key of a line (at the start, or after CR or LF);
// "~." ends the session, "~?" lists the escapes, "~~" sends one "~", and "~"
// followed by any other key sends both. Everything else passes unchanged.
//
// EscapeFilter holds the state of one keyboard stream (whether a line has
// just begun, whether a "~" waits for its second key) across reads; one
// thread uses it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/screen_line.h"

namespace client {

// Printed for "~?".
inline constexpr char kEscapeHelp[] =
    "Supported escape sequences:\r\n"
    " ~.   - terminate connection\r\n"
    " ~?   - this message\r\n"
    " ~~   - send the escape character by typing it twice\r\n"
    "(Note that escapes are only recognized immediately after newline.)\r\n";

// "~?" prints its list below the screen line that the session's output is
// on and then draws that line again, so the prompt stands under the list as
// before and the shell's own redraws (its clock, which moves the cursor
// within the line) still land on it. Nothing is sent to the session: the
// shell, or a program running in it, never sees the escape. What "~?"
// writes: the list on a line of its own (the prompt usually stands before
// the "~" on the screen), then the current line again.
std::string EscapeHelpOn(const common::ScreenLine& line);

class EscapeFilter {
 public:
  struct Outcome {
    std::vector<uint8_t> send;  // keys for the session, in order
    bool help = false;          // "~?" was typed: show kEscapeHelp
    bool terminate = false;     // "~." was typed: end now; later keys are dropped
  };

  Outcome Feed(std::span<const uint8_t> keys);

 private:
  bool line_start_ = true;  // the next key begins a line
  bool pending_ = false;    // a line-initial "~" waits for its second key
};

}  // namespace client
