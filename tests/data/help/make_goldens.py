#!/usr/bin/python3
"""Writes the expected help and banner boxes at width 90 for the default
files, built here from the layout rules alone (not from the C++ code).

Run from this directory: /usr/bin/python3 make_goldens.py
"""
import os

WIDE = [(0x1F300, 0x1F5FF), (0x1F600, 0x1F64F), (0x1F680, 0x1F6FF), (0x1F900, 0x1F9FF)]
WIDE_SINGLE = {0x26A1, 0x23F0, 0x26A0}


def dw(text):
    return sum(2 if any(a <= ord(c) <= b for a, b in WIDE) or ord(c) in WIDE_SINGLE else 1
               for c in text)


def top(w): return "┏" + "━" * (w - 2) + "┓\n"
def sep(w): return "┣" + "━" * (w - 2) + "┫\n"
def bottom(w): return "┗" + "━" * (w - 2) + "┛\n"
def blank(w): return "┃" + " " * (w - 2) + "┃\n"


def centred(t, w):
    p = w - dw(t) - 2
    left = p // 2
    return "┃" + " " * left + t + " " * (p - left) + "┃\n"


def content(t, w):
    return "┃ " + t + " " * max(0, w - dw(t) - 4) + " ┃\n"


def cut(t, w):
    if w - dw(t) - 4 >= 0:
        return content(t, w)
    out = b""
    for c in t:
        enc = c.encode()
        if len(out) + len(enc) > w - 10:
            break
        out += enc
    return content(out.decode() + "...", w)


def write(path, text):
    with open(path, "wb") as f:
        f.write(text.encode())


W = 90

# ---- Help --------------------------------------------------------------------
GROUPS = [
    ("Navigation Commands", {"pwd": "Print working directory", "cd": "Change directory",
                             "ls": "List files"}),
    ("File Operations", {"cat": "Display file contents"}),
    ("Environment Commands", {"env": "Show environment variables", "echo": "Print text",
                              "export": "Set environment variable",
                              "unset": "Remove environment variable"}),
    ("Shell Management", {"clear": "Clear terminal", "exit": "Exit shell — disconnect session",
                          "history": "Show command history", "theme": "Manage shell theme",
                          "shell": "External shell access — bash/zsh/fish instructions",
                          "help": "Show this help message"}),
    ("Internal Commands (@ prefix)", {"@scroll": "Pause clock for terminal scrolling",
                                      "@resume": "Resume clock after scrolling",
                                      "@help": "Show internal commands help",
                                      "@clock": "Toggle clock display"}),
]
SECTIONS = [
    ("Shell Features", [
        "Tab completion for commands and files",
        "Command history with up/down arrow keys",
        "Customizable powerline prompt with LIVE clock",
        "Git branch detection in prompt",
        "Reverse history search with Ctrl+R",
        "Full-screen programs (vim, less, top) on a pseudo-terminal",
        "Per-session working directory and environment variables"]),
    ("History Expansion (Bash-style)", [
        "!!".ljust(18) + "— Repeat last command",
        "!n".ljust(18) + "— Command number n in history",
        "!ls".ljust(18) + "— Last ls command",
        "!cd".ljust(18) + "— Last cd command",
        "!$".ljust(18) + "— Last word of the last command",
        "!^".ljust(18) + "— First argument of the last command",
        "!:0".ljust(18) + "— Command word of the last command"]),
    ("Reverse-i-Search (Ctrl+R)", [
        "Ctrl+R".ljust(18) + "— Search history backwards",
        "Up/Down".ljust(18) + "— Previous or next match",
        "Enter".ljust(18) + "— Accept search result",
        "Backspace".ljust(18) + "— Delete a search character",
        "Ctrl+C / Ctrl+G".ljust(18) + "— Cancel search"]),
    ("Underlying Server Features — Korvane", [
        "Port knocking — pre-auth access control",
        "ChaCha20-Poly1305 — quantum-resilient authenticated encryption",
        "SHA3-512 — quantum-resilient hashing",
        "Argon2id — memory-hard password protection",
        "Hash-chained audit log with HMAC integrity check",
        "🔑 Session keys derived from ZRK-41 — no key exchange",
        "👤 User index authorization — config/nirv-server/settings.json"]),
]
NOTES = ("Important Notes", [
    "WISP is an embedded shell — part of the Korvane server",
    "Interactive shells (bash, zsh, etc.) cannot be run directly in WISP",
    "Use 'shell' command for instructions on accessing external shells",
    "Press Tab for auto-completion",
    "Ctrl+C to cancel, Ctrl+D or 'exit' to disconnect"])

g = "\r\n" + top(W) + centred("Embedded WISP Shell", W) + centred("Part of Korvane Server", W)
g += sep(W)
for i, (title, items) in enumerate(GROUPS):
    if i:
        g += blank(W)
    g += content(title, W)
    for name in sorted(items):  # the shell lists a group's items by name
        g += cut("  • %-10s - %s" % (name, items[name]), W)
for title, items in SECTIONS:
    g += sep(W) + content(title, W)
    for item in items:
        g += cut("  • " + item, W)
g += bottom(W) + "\r\n" + NOTES[0] + ":\r\n"
for n in NOTES[1]:
    g += "• " + n + "\r\n"
g += "\r\n" + "\r\n"
write("general_90.txt", g)


def command(name, desc, usage, examples):
    t = top(W) + centred("Help: " + name, W) + sep(W) + content(desc, W) + blank(W)
    t += content("Usage: " + usage, W)
    if examples:
        t += blank(W) + "┃ Examples:" + " " * (W - 12) + "┃\n"
        for e in examples:
            t += cut("  " + e, W)
    return "\r\n" + t + bottom(W) + "\r\n"


write("cmd_cd_90.txt", command("cd", "Change directory", "cd [dir]", ["cd /home"]))
write("cmd_pwd_90.txt", command("pwd", "Print working directory", "pwd", []))
write("cmd_clock_90.txt", command("@clock", "Toggle clock display", "@clock [on|off]",
                                  ["@clock off", "@clock on"]))

def shell_help(s):
    # nirv-client asks for bash or wisp only; any other name is pointed at bash.
    offered = s in ("bash", "wisp")
    target = s if offered else "bash"
    lines = ["  Nested shells cannot be launched from within WISP.", ""]
    if not offered:
        lines.append("  %s is not offered: nirv-client asks for bash or wisp." % s)
    lines += [
        "  To use %s with full functionality, reconnect with:" % target,
        "     nirv-client --host H ... --shell %s" % target, "",
        "  Why this limitation?",
        "  • Nested shells have poor terminal support",
        "  • Input/output conflicts with readline",
        "  • Better experience with direct connection", "",
        "  WISP provides these features:",
        "  • Tab completion", "  • Command history with up/down arrow keys",
        "  • Customizable powerline prompt with live clock", "  • Git integration in prompt",
        "  • All system commands (ls, cat, grep, vim, etc.)",
        "  • Quantum-Resistant authentication with port knocking", "",
        "  Shells nirv-client asks for with --shell NAME:",
        "  • bash  - Standard Bourne Again Shell",
        "  • wisp  - Embedded WISP shell (current; the default)"]
    t = "\r\n" + top(W) + centred("External Shell Access", W) + sep(W)
    for line in lines:
        t += blank(W) if not line else cut(line, W)
    t += bottom(W) + "\n"
    t += "1. Type 'exit' to disconnect from WISP\n"
    t += "2. Run: nirv-client --host H ... --shell %s (your other options as before)\n" % target
    t += "3. You'll be connected directly to %s\n" % target
    t += "Note: You can also run most commands directly in WISP without\n"
    t += "needing a nested shell (ls, vim, git, etc. all work normally).\n" + "\r\n"
    return t


write("shell_zsh_90.txt", shell_help("zsh"))
write("shell_bash_90.txt", shell_help("bash"))
write("shell_wisp_90.txt", shell_help("wisp"))


def target(s):
    # The shell nirv-client can ask for in its place: bash or wisp only.
    return s if s in ("bash", "wisp") else "bash"


def blocked(s, w):
    lines = [
        "  Nested interactive shells are not supported",
        "  due to technical limitations with terminal",
        "  handling and readline integration.", "", "  Solutions:",
        "  1. Use 'shell %s' for instructions" % s,
        "  2. Reconnect with --shell %s:" % target(s),
        "     nirv-client --host H ... --shell %s" % target(s), "",
        "  Most commands work directly in WISP:",
        "  • File operations: ls, cat, grep, find", "  • Text editors: vim, nano",
        "  • Version control: git", "  • System commands: ps, top, df", "", "  WISP provides:",
        "  • Tab completion", "  • Command history with up/down arrows",
        "  • Customizable powerline prompt with LIVE clock", "  • Git integration in prompt",
        "  • Quantum-resistant authentication"]
    t = "\r\n" + top(w) + centred("Cannot Run %s Directly" % s, w) + sep(w)
    for line in lines:
        t += blank(w) if not line else cut(line, w)
    return t + bottom(w) + "\r\n"


write("blocked_bash_90.txt", blocked("bash", W))
write("blocked_bash_60.txt", blocked("bash", 60))
write("blocked_zsh_90.txt", blocked("zsh", W))

# ---- Banner ------------------------------------------------------------------
SHARED = [
    "🔒 ChaCha20-Poly1305 — quantum-resilient authenticated encryption",
    "🔐 SHA3-512 — quantum-resilient hashing",
    "⚡ Argon2id — memory-hard password protection",
    "🚪 Port knocking — pre-auth access control",
    "📦 Fixed-size padding — traffic analysis reduction",
    "⏰ Rate limiting — NIST SP 800-63B aligned",
    "💾 Encrypted key storage — AES-256-GCM + Argon2id",
    "🔑 Session keys derived from ZRK-41 — no key exchange",
    "👤 User index authorization — config/nirv-server/settings.json"]


def wisp_banner(title, subtitle, features, footnote, w):
    t = top(w) + centred(title, w) + centred(subtitle, w) + sep(w)
    for f in features + SHARED:
        t += content(f, w)
    t += sep(w)
    for f in footnote:
        t += content(f, w)
    return t + bottom(w)[:-1]


os.makedirs("../banner", exist_ok=True)
for w in (90, 78):
    write("../banner/wisp_hybrid_%d.txt" % w, wisp_banner(
        "Korvane — Hybrid Post-Quantum Cryptography", "NIST Transition Profile",
        ["🔑 X25519 + ML-KEM-1024 (Kyber1024) hybrid key exchange — NIST Category 5",
         "💎 Ed25519 + ML-DSA-87 (Dilithium5) hybrid authentication — NIST Category 5"],
        ["Hybrid mode: classical + post-quantum (NIST recommended for transition)"], w))
write("../banner/wisp_pq_only_90.txt", wisp_banner(
    "Korvane — Post-Quantum Cryptography", "High-Assurance / Controlled Use",
    ["🔑 ML-KEM-1024 (Kyber1024) key exchange — NIST Category 5",
     "💎 ML-DSA-87 (Dilithium5) authentication — NIST Category 5",
     "🔐 Pre-shared keys from ZRK-41 — no key exchange needed"],
    ["NOTE: PQ-ONLY PROFILE — pure post-quantum operation",
     "      Keys derived from ZRK-41 using server index + user index"], 90))
