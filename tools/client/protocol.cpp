#include "tools/client/protocol.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/screen_line.h"
#include "common/secret.h"
#include "common/syserror.h"
#include "tools/client/escape.h"
#include "tools/client/prompt_watch.h"

namespace client {
namespace {

using common::Fail;
using common::FailWrap;
using common::Sprintf;

constexpr size_t kMaxKnockReply = 256;
constexpr size_t kMaxModeLine = 4096;

common::Status WriteOutput(int fd, std::span<const uint8_t> data) {
  auto written = common::WriteAll(
      fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!written) return FailWrap("write output", written.error());
  return {};
}

// Writes the pieces in order with as few writev calls as the descriptor
// takes.
common::Status WriteOutputPieces(int fd, const std::vector<ByteView>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (ByteView p : pieces) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
  size_t next = 0;
  while (next < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWrap("write output", common::Error(common::SysErrorText(errno)));
    // Skip what was written; a piece written in part keeps its rest.
    auto left = static_cast<size_t>(n);
    while (next < iov.size() && left >= iov[next].iov_len) left -= iov[next++].iov_len;
    if (left > 0) {
      iov[next].iov_base = static_cast<uint8_t*>(iov[next].iov_base) + left;
      iov[next].iov_len -= left;
    }
  }
  return {};
}

bool IsEnd(const common::Error& e) { return e.Code() == common::ErrorCode::kEndOfStream; }

// How long output that filled its last frame exactly must rest before
// --command takes it for a prompt.
constexpr int kPromptQuiet = 1000;  // milliseconds

// True when fd has bytes (or an end) to read within timeout_ms.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // an error: let the read report it
  }
}

// Puts a terminal into raw mode and restores it on every way out.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    // The shells end help boxes, banners and command output with a bare LF
    // and rely on the terminal to return the carriage, so output keeps its
    // newline translation while input is raw.
    raw.c_oflag |= OPOST | ONLCR;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;  // saved_ holds the settings to restore
};

}  // namespace

std::string FormatKnockRequest(const KnockRequest& request) {
  std::string text = "USER:" + request.user + "\n";
  text += "USER-INDEX:" + std::to_string(request.user_index) + "\n";
  if (!request.shell.empty()) text += "SHELL:" + request.shell + "\n";
  for (const auto& v : request.values) text += v + "\n";
  return text;
}

common::Result<std::string> Knock(common::Conn& conn, const KnockRequest& request,
                                  const std::function<void()>& sent_hook) {
  // A knock port may answer and close before the whole request is in (a
  // malformed line), and a peer that is no knock port may close at once:
  // either way the answer is what can still be read, so a failed send does
  // not end the exchange.
  std::string text = FormatKnockRequest(request);
  const bool sent = conn.Write(text) && conn.CloseWrite();
  common::SecureWipe(text);  // the knock values
  if (sent_hook) sent_hook();
  std::string reply;
  uint8_t buf[64];
  while (reply.size() < kMaxKnockReply) {
    auto got = conn.Read(buf);
    if (!got) {
      if (IsEnd(got.error()) || (!sent && got.error().Is(common::ErrorCode::kReset))) break;
      return FailWrap("read knock reply", got.error());
    }
    reply.append(reinterpret_cast<const char*>(buf), *got);
  }
  return reply;
}

common::Result<HandshakeResult> ParseNegotiationReply(std::string_view reply) {
  static constexpr std::string_view kProto = "PROTOCOL_ACCEPTED:";
  static constexpr std::string_view kPad = "PADDING_ACCEPTED:";
  static constexpr std::string_view kReady = "READY_FOR_SHELL";
  std::vector<std::string_view> lines;
  while (!reply.empty()) {
    size_t lf = reply.find('\n');
    lines.push_back(reply.substr(0, lf));
    reply = lf == std::string_view::npos ? std::string_view() : reply.substr(lf + 1);
  }
  if (lines.size() != 3 || !lines[0].starts_with(kProto) || !lines[1].starts_with(kPad) ||
      lines[2] != kReady) {
    return Fail("unexpected negotiation reply");
  }
  HandshakeResult result;
  result.protocol = std::string(lines[0].substr(kProto.size()));
  std::string pad(lines[1].substr(kPad.size()));
  char* end = nullptr;
  errno = 0;
  long long p = std::strtoll(pad.c_str(), &end, 10);
  if (pad.empty() || *end != '\0' || errno != 0 || !PaddingUsable(p)) {
    return Fail(
        common::Sprintf("server accepted an unusable padding size %s", common::Quote(pad).c_str()));
  }
  result.padding = p;
  return result;
}

namespace {

constexpr std::string_view kModePrefix = "SERVER_MODE:";

// Why the first bytes of a peer are not a main port's greeting.
common::Error NotAGreeting(std::string_view seen) {
  std::string shown(seen.substr(0, 40));
  if (std::string_view(kKnockFailure).starts_with(seen.substr(0, 13)) ||
      std::string_view(kKnockSuccess).starts_with(seen.substr(0, 13))) {
    return common::Error("the main port answered like a knock port (" + common::Quote(shown) + ")");
  }
  return common::Error("the main port did not greet like a nirv-server (it sent " +
                       common::Quote(shown) + ")");
}

}  // namespace

common::Status SendCredentials(Channel& channel, const HandshakeOptions& options) {
  const std::string password = options.password.empty() ? " " : options.password;
  if (auto s = channel.WriteRecords({options.user, password}); !s) {
    return FailWrap("send credentials", s.error());
  }
  return {};
}

// The plain mode line, read through the channel's buffer: the credentials
// are on their way already, so the server's first record may arrive right
// behind the line. Fails with the first bytes that cannot begin the line,
// without waiting for the rest.
common::Result<std::string> ReadGreeting(Channel& channel) {
  for (;;) {
    const std::string_view got = channel.BufferedText();
    const size_t lf = got.find('\n');
    const std::string_view head = got.substr(0, lf);
    const size_t n = std::min(head.size(), kModePrefix.size());
    if (head.substr(0, n) != kModePrefix.substr(0, n)) return Fail(NotAGreeting(got));
    if (lf != std::string_view::npos) {
      std::string mode(head.substr(kModePrefix.size()));
      channel.Consume(lf + 1);
      return mode;
    }
    if (got.size() > kMaxModeLine) return Fail("server mode line too long");
    if (auto more = channel.ReadMore(); !more) {
      // A server that closes with our credentials unread resets instead of
      // ending the stream: either way it said nothing.
      if (got.empty() && (IsEnd(more.error()) || more.error().Is(common::ErrorCode::kReset))) {
        return Fail(kNoGreeting, common::ErrorCode::kEndOfStream);
      }
      return FailWrap("read server mode", more.error());
    }
  }
}

common::Result<HandshakeResult> Handshake(Channel& channel, const HandshakeOptions& options) {
  if (auto s = SendCredentials(channel, options); !s) return Fail(s.error());
  auto mode = ReadGreeting(channel);
  if (!mode) return Fail(mode.error());
  return Authenticate(channel, std::move(*mode), options);
}

namespace {
constexpr char kReadAuthReply[] = "read authentication reply";
}  // namespace

bool ClosedBeforeAuthentication(const common::Error& error) {
  return error.Text().starts_with(kReadAuthReply) &&
         (error.Is(common::ErrorCode::kEndOfStream) || error.Is(common::ErrorCode::kReset));
}

common::Result<HandshakeResult> Authenticate(Channel& channel, std::string server_mode,
                                             const HandshakeOptions& options) {
  auto auth = channel.ReadRecord();
  if (!auth) return FailWrap(kReadAuthReply, auth.error());
  if (std::string(auth->begin(), auth->end()) != kAuthSuccess) {
    return Fail("authentication refused");
  }

  // A record without the request prefix leaves the server's configured
  // value in force without making it wait.
  std::string proto = options.protocol ? "PROTOCOL:" + *options.protocol : "PROTOCOL-DEFAULT";
  std::string pad = options.padding ? "PADDING:" + *options.padding : "PADDING-DEFAULT";
  if (auto s = channel.WriteRecords({proto, pad}); !s) {
    return FailWrap("send negotiation", s.error());
  }
  auto reply = channel.ReadRecord();
  if (!reply) return FailWrap("read negotiation reply", reply.error());
  auto result = ParseNegotiationReply(
      std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  if (!result) return result;
  result->server_mode = std::move(server_mode);
  channel.SetPadding(static_cast<size_t>(result->padding));
  return result;
}

namespace {

long long Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Sends each key as a chunk of its own, as a person types: the bash bridge
// passes single keys on without looking at them.
common::Status TypeKeys(Channel& channel, std::string_view keys) {
  for (char key : keys) {
    if (auto s = channel.WriteData(View(std::string(1, key))); !s) return s;
  }
  return {};
}

}  // namespace

bool IsTerminalProgramLine(std::string_view line) {
  // The embedded shell's full-screen programs, matched by the last path
  // element of the command word.
  static constexpr std::string_view kPrograms[] = {"vi",   "vim",  "nvim", "nano", "emacs", "less",
                                                   "more", "htop", "top",  "tail", "watch", "ping"};
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t begin = line.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return false;
  std::string_view word = line.substr(begin);
  word = word.substr(0, word.find_first_of(kBlanks));
  std::string name;
  for (char c : word) {
    if (c != '"' && c != '\'') name += c;
  }
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return std::find(std::begin(kPrograms), std::end(kPrograms), name) != std::end(kPrograms);
}

common::Status RunCommand(Channel& channel, const CommandOptions& options, int out_fd) {
  using Clock = std::chrono::steady_clock;
  common::Conn& conn = channel.Connection();
  // Keys go out only at a prompt: bash echoes what it receives at once, so
  // keys typed early would show inside its welcome text.
  PromptWatch prompt(channel.Padding() == 0 ? kLegacyDataLimit : channel.Padding() - 2);
  bool ended = false;
  bool prompted = false;  // the shell has shown a prompt
  // The session ends normally only when its shell said goodbye (after the
  // "exit" typed, or after a line that ended it, "exit" itself); otherwise
  // the server closed it under the command (a stop, its idle time-out).
  GoodbyeWatch goodbye;
  // Copies output until the awaited answer has shown, the session ended or
  // the deadline passed (then `late` is the failure).
  const auto await = [&](const std::string& late) -> common::Status {
    for (;;) {
      if (prompt.Undecided() && !channel.HasUnread() && !Readable(conn.fd(), kPromptQuiet)) {
        prompted = true;
        return {};
      }
      auto data = channel.ReadData();
      if (!data) {
        if (data.error().Is(common::ErrorCode::kTimeout)) {
          return Fail(late, common::ErrorCode::kTimeout);
        }
        if (!IsEnd(data.error())) return FailWrap("read session", data.error());
        ended = true;
        if (!prompted) return Fail(kShellNeverStarted);
        if (!goodbye.SaidGoodbye()) return Fail(kClosedByServer, common::ErrorCode::kEndOfStream);
        return {};
      }
      if (auto s = WriteOutput(out_fd, *data); !s) return s;
      goodbye.Feed(*data);
      if (prompt.Feed(*data)) {
        prompted = true;
        return {};
      }
    }
  };
  const auto await_prompt = [&](bool after_line_end, const std::string& late) {
    prompt.Expect(after_line_end);
    return await(late);
  };

  conn.SetReadDeadline(Clock::now() + options.prompt_limit);
  if (auto s = await_prompt(false, Sprintf("the shell showed no prompt within %lld s of the "
                                           "session's start; giving up",
                                           Seconds(options.prompt_limit)));
      !s || ended) {
    return s;
  }

  const Clock::time_point command_deadline = Clock::now() + options.command_limit;
  conn.SetReadDeadline(command_deadline);
  const std::string command_late =
      Sprintf("the command showed no prompt after it within %lld s (--command-timeout); giving up",
              Seconds(options.command_limit));
  if (options.bash) {
    // "{ " and the line's own text carry no line end and pass the bridge
    // unchecked; the chunk that ends the line begins with the command's
    // name, so the bridge's list of allowed commands applies to it as to
    // any line typed at once. The closing "}" with its redirection and the
    // Enter key follow only when the line was taken.
    if (auto s = channel.WriteData(View(std::string("{ "))); !s) {
      return FailWrap("send command", s.error());
    }
    if (auto s = channel.WriteData(View(options.line + "\n")); !s) {
      return FailWrap("send command", s.error());
    }
    prompt.ExpectLineEnd();
    if (auto s = await(command_late); !s || ended) return s;
    if (prompt.Refused()) {
      // bash still holds "{ " on its line: Ctrl-U wipes it.
      if (auto s = TypeKeys(channel, "\x15"); !s) return FailWrap("send command", s.error());
    } else {
      if (auto s = channel.WriteData(View(std::string("} </dev/null"))); !s) {
        return FailWrap("send command", s.error());
      }
      if (auto s = TypeKeys(channel, "\r"); !s) return FailWrap("send command", s.error());
      if (auto s = await_prompt(true, command_late); !s || ended) return s;
    }
  } else {
    const std::string typed = options.line + "\r";
    if (auto s = channel.WriteData(View(typed)); !s) return FailWrap("send command", s.error());
    if (auto s = await_prompt(true, command_late); !s || ended) return s;
    // The embedded shell draws a prompt before it runs a program; one that
    // takes the terminal also takes the keys typed meanwhile, so "exit"
    // waits for the prompt drawn after it.
    if (IsTerminalProgramLine(options.line) && !prompt.Refused()) {
      if (auto s = await_prompt(true, command_late); !s || ended) return s;
    }
  }
  // "exit" goes key by key, as a person types it: the bash bridge refuses a
  // pasted line whose command is not on its allowed list, and "exit" is not.
  // A send that fails because the server has closed already leaves the
  // verdict to what the session said before its end.
  common::Status exit_sent = TypeKeys(channel, "exit\r");
  conn.SetReadDeadline(std::max(command_deadline, Clock::now() + options.prompt_limit));
  std::vector<ByteView> batch;
  for (;;) {
    auto got = channel.ReadBatch(batch);
    if (auto s = WriteOutputPieces(out_fd, batch); !s) return s;
    for (const ByteView& piece : batch) goodbye.Feed(piece);
    if (!got) {
      // Without "exit" sent the connection is gone already; a reset is the
      // server's close meeting the keys typed after it. Either shell says
      // goodbye when "exit" ends it, so an end without one is the server's
      // close, even one that crossed the typed "exit".
      if (IsEnd(got.error()) || !exit_sent || got.error().Is(common::ErrorCode::kReset)) {
        if (goodbye.SaidGoodbye()) return {};
        return Fail(kClosedByServer, common::ErrorCode::kEndOfStream);
      }
      if (got.error().Is(common::ErrorCode::kTimeout)) {
        return Fail("the session did not end after \"exit\"; giving up",
                    common::ErrorCode::kTimeout);
      }
      return FailWrap("read session", got.error());
    }
  }
}

common::Result<SessionEnd> RunInteractive(Channel& channel, common::Conn& conn, int in_fd,
                                          int out_fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Fail("create wake pipe");
  // Escapes are for a person at a terminal; piped input passes unchanged.
  const bool escapes = ::isatty(in_fd) == 1;
  RawTerminal raw(in_fd);
  std::atomic<bool> escaped{false};
  // The server was told that our input ended: the session's end may be that
  // answer, not a shell that failed.
  std::atomic<bool> input_ended{false};
  // The screen line written to out_fd last; "~?" starts its list on a fresh
  // line and draws this one again under it. Both threads write output and
  // update it under out_mu, so the list can never be placed by a byte that
  // was already superseded on the screen.
  std::mutex out_mu;
  common::ScreenLine line;

  std::jthread keys([&](std::stop_token stop) {
    EscapeFilter filter;
    uint8_t buf[4096];
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // Our input ended: let the server see the end of its stream.
        input_ended = true;
        (void)conn.CloseWrite();
        break;
      }
      std::span<const uint8_t> typed(buf, static_cast<size_t>(n));
      EscapeFilter::Outcome keyed;
      if (escapes) {
        keyed = filter.Feed(typed);
        typed = keyed.send;
      }
      if (keyed.help) {
        std::lock_guard lk(out_mu);
        const std::string text = EscapeHelpOn(line);
        (void)WriteOutput(out_fd, View(text));
      }
      if (!typed.empty() && !channel.WriteData(typed)) break;
      if (keyed.terminate) {
        // At once, whatever the session is doing: the reader wakes up with
        // the connection shut down.
        escaped = true;
        conn.Shutdown();
        break;
      }
    }
    common::SecureWipe(buf, sizeof buf);
  });

  common::Status status;
  // Until the shell's first prompt shows, the output is watched as --command
  // watches it: a session that ends before one had no shell.
  PromptWatch prompt(channel.Padding() == 0 ? kLegacyDataLimit : channel.Padding() - 2);
  bool prompted = false;
  GoodbyeWatch goodbye;
  // Everything that arrived together is opened at once and goes out in one
  // write.
  std::vector<ByteView> batch;
  for (;;) {
    auto got = channel.ReadBatch(batch);
    {
      std::lock_guard lk(out_mu);
      if (auto s = WriteOutputPieces(out_fd, batch); !s) {
        status = s;
        break;
      }
      for (const ByteView& piece : batch) line.Feed(piece);
    }
    for (size_t i = 0; !prompted && i < batch.size(); ++i) prompted = prompt.Feed(batch[i]);
    for (const ByteView& piece : batch) goodbye.Feed(piece);
    if (!prompted && got && prompt.Undecided() && !channel.HasUnread() &&
        !Readable(conn.fd(), kPromptQuiet)) {
      prompted = true;  // a full frame's worth of prompt, and quiet after it
    }
    if (!got) {
      if (!IsEnd(got.error()) && !escaped) status = FailWrap("read session", got.error());
      break;
    }
  }
  // The session usually ends on its own prompt: leave the local one a line of its own.
  if (status && ::isatty(out_fd)) {
    std::lock_guard lk(out_mu);
    if (!line.Text().empty()) (void)WriteOutput(out_fd, View("\r\n"));
  }
  keys.request_stop();
  const char byte = 'x';
  (void)!::write(wake[1], &byte, 1);
  keys.join();
  ::close(wake[0]);
  ::close(wake[1]);
  if (!status) return Fail(status.error());
  if (escaped) return SessionEnd::kEscape;
  // Our own input's end asked for the close; a goodbye shows the shell
  // ended the session; any other close after a prompt is the server's.
  if (input_ended || (prompted && goodbye.SaidGoodbye())) return SessionEnd::kEnded;
  return prompted ? SessionEnd::kClosedByServer : SessionEnd::kBeforePrompt;
}

}  // namespace client
