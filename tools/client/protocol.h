// The client's conversation with the server: the knock request, the
// main-port handshake (mode line, authentication, negotiation) and the two
// ways of using the shell stream afterwards (one command, or a terminal
// relay).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "tools/client/codec.h"

namespace client {

inline constexpr char kKnockSuccess[] = "Authorization successful\n";
inline constexpr char kAuthSuccess[] = "Authentication successful!\n";
inline constexpr char kKnockFailure[] = "Authorization failed\n";
// What a main port does when it holds no admission for the address.
inline constexpr char kNoGreeting[] = "the main port closed the connection without a word";

struct KnockRequest {
  std::string user;
  int user_index = 0;
  std::string shell;                // empty: not sent (the server picks its default)
  std::vector<std::string> values;  // the twelve knock values in word order
};

// The request text: one LF-terminated line per field, values last.
std::string FormatKnockRequest(const KnockRequest& request);
// Sends the request, half-closes and reads the reply until the server
// closes. Returns the reply text ("Authorization successful\n" on success;
// empty when the peer closed without a word, even before taking the
// request). `sent`, when given, runs once the request is out (or failed to
// go out), before the reply is read: work that can overlap the reply.
common::Result<std::string> Knock(common::Conn& conn, const KnockRequest& request,
                                  const std::function<void()>& sent = nullptr);

struct HandshakeOptions {
  std::string user;
  std::string password;                 // the server reads and discards it
  std::optional<std::string> protocol;  // text after "PROTOCOL:"
  std::optional<std::string> padding;   // text after "PADDING:"
};

struct HandshakeResult {
  std::string server_mode;  // text after "SERVER_MODE:"
  std::string protocol;     // accepted protocol mode
  int64_t padding = 0;      // accepted padding size (now in use on the channel)
};

// The first step of the handshake, as soon as the connection is up: the
// user name and password records, sent before the server's greeting has
// arrived, and in one write, so that the connection never waits at the
// server without them (which may give the place of such a connection to a
// newcomer).
common::Status SendCredentials(Channel& channel, const HandshakeOptions& options);

// The server's plain line "SERVER_MODE:<mode>", whose mode text it returns;
// read through the channel, so that records arriving right behind it stay
// buffered there. A peer whose first bytes cannot begin that line fails at
// once, with a text that says what the peer looks like; a close (or a
// reset) before the first byte fails with kNoGreeting as the text (what a
// main port does for an address it has not admitted).
common::Result<std::string> ReadGreeting(Channel& channel);

// The rest of the handshake, after the credentials and the greeting. Both
// negotiation records are always sent, back to back in one write, right
// after the server's authentication reply, so neither of the server's
// short waits can expire; an option left out is sent as a record the
// server does not recognise, which keeps its configured value.
common::Result<HandshakeResult> Authenticate(Channel& channel, std::string server_mode,
                                             const HandshakeOptions& options);

// True when Authenticate failed because the server ended the connection
// before its authentication reply (it may have given the place of the
// connection to a newer one).
bool ClosedBeforeAuthentication(const common::Error& error);

// SendCredentials, ReadGreeting, then Authenticate.
common::Result<HandshakeResult> Handshake(Channel& channel, const HandshakeOptions& options);

// Parses the negotiation reply.
common::Result<HandshakeResult> ParseNegotiationReply(std::string_view reply);

// What RunCommand types and how long it waits for each answer.
struct CommandOptions {
  std::string line;
  // The bash bridge: the line runs with its input at its end, as
  // `{ LINE\n} </dev/null`, so a command that reads (head -1) cannot take
  // the "exit" typed after it, nor wait for keys that never come.
  bool bash = false;
  // From the session's start to the shell's first prompt, and from "exit"
  // to the session's end (at least; the command's own bound still holds).
  std::chrono::nanoseconds prompt_limit = std::chrono::seconds(60);
  // From the line typed to the prompt that follows the command.
  std::chrono::nanoseconds command_limit = std::chrono::seconds(900);
};

// A session that ended before its shell showed a prompt: the shell never
// started on the server (its log says why).
inline constexpr char kShellNeverStarted[] =
    "the session ended before its shell showed a prompt: the server could not start the shell "
    "(its log says why)";

// Waits for the shell's first prompt, types the line, waits for the prompt
// that follows the command's output and types "exit" key by key (each line
// followed by CR), copying everything the session sends to out_fd until the
// server ends the session. Succeeds when the stream ended after the shell
// said goodbye (see GoodbyeWatch: its answer to the "exit" typed, or to a
// line that ended the session before it). Fails with kShellNeverStarted as
// the text when the stream ended before any prompt, with kClosedByServer
// (ErrorCode::kEndOfStream) when it ended after a prompt without a goodbye,
// with ErrorCode::kTimeout and a
// text naming the bound when a bound of `options` passed, and otherwise
// with the stream's or the output's error.
common::Status RunCommand(Channel& channel, const CommandOptions& options, int out_fd);
// The line with the default bounds, for the embedded shell.
inline common::Status RunCommand(Channel& channel, const std::string& line, int out_fd) {
  CommandOptions options;
  options.line = line;
  return RunCommand(channel, options, out_fd);
}

// Whether the embedded shell runs the line's command on a pseudo-terminal
// of its own (a full-screen program): the shell then draws its prompt once
// before the program starts and again after it ends, and only the second
// one is ready for a line.
bool IsTerminalProgramLine(std::string_view line);

// A session that the server closed after its shell had started, without
// the shell's goodbye: the server stopped (or its idle time-out ended the
// session) while the session was live.
inline constexpr char kClosedByServer[] =
    "the server closed the connection before the session ended";

enum class SessionEnd {
  kEnded,           // the shell said goodbye (see GoodbyeWatch), or our
                    // input ended first, and the server ended the stream
  kClosedByServer,  // the server ended the stream without the shell's
                    // goodbye: a stop or an idle time-out under the session
  kEscape,          // "~." was typed
  kBeforePrompt,    // the server ended the stream before its shell showed a
                    // prompt: the shell never started (kShellNeverStarted)
};

// Relays a terminal: in_fd (put into raw mode when it is a terminal, and
// restored on return) to the session, the session to out_fd, until the
// session ends. When in_fd is a terminal the keyboard escapes of escape.h
// apply: "~." ends the relay at once, whatever the session is doing. A
// session the server ends before any prompt showed (and before in_fd
// ended) is kBeforePrompt.
common::Result<SessionEnd> RunInteractive(Channel& channel, common::Conn& conn, int in_fd,
                                          int out_fd);

}  // namespace client
