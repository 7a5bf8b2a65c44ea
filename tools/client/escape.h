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

namespace client {

// Printed for "~?".
inline constexpr char kEscapeHelp[] =
    "Supported escape sequences:\r\n"
    " ~.   - terminate connection\r\n"
    " ~?   - this message\r\n"
    " ~~   - send the escape character by typing it twice\r\n"
    "(Note that escapes are only recognized immediately after newline.)\r\n";

// What "~?" writes to a terminal whose last output byte was `last`: the list
// on a line of its own. "~" is only an escape at the start of a typed line,
// but the shell's prompt usually stands before it on the screen.
std::string EscapeHelpAfter(uint8_t last);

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
