#!/usr/bin/env python3
"""nirv against OpenSSH on this machine, in one run, measurements interleaved.

Started by bench/compare_openssh.sh (which installs OpenSSH's server and
builds what is needed); run as root. It starts a throwaway nirv-server
(first run, index 1000) and a throwaway OpenSSH server, each on a free
loopback port: sshd with its own host key, only chacha20-poly1305 allowed
and a clean account (an empty home, /bin/sh, no start-up files) made for the
run and removed afterwards. Then, round by round, nirv and OpenSSH in turn:

  bulk      `cat` of a text file, from the file's first line in the
            client's output to its last byte; nirv at padding 1024 (the
            default) and 0 (legacy frames). CPU per byte of each side over
            the same span: every process of the server side (nirv's daemon
            with all its threads; sshd's listener, its per-connection
            processes and their `cat`) sampled while the transfer runs, and
            the client process, over the file's bytes. Ratios are taken
            round by round.
  connect   from starting the client to the output of `echo hi`: a user the
            server has seen, and (nirv) a user knocking for the first time.
  idle      50 sessions left idle for a while: CPU, wake-ups (context
            switches of the server's threads) and bytes the server sent, per
            session in session and second, less what the server costs with
            no session.
  burst     20 clients started at once, each running `echo hi`: the time
            until the last one ended and the server's peak memory.

Every client's output goes into a pipe sized to 1 MiB and is read the same
way. A client counts only once its output shows that it reached its session
(and, for bulk, delivered the whole file) and it exited 0; every other one
is left out of the figures and reported with its reason.

Prints a Markdown table of medians and the per-round ratios.
"""
import argparse
import fcntl
import os
import pwd
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SERVER_INDEX = 1000
SECRET = "compare openssh secret"
PASSPHRASE = "compare passphrase"
ACCOUNT = "nirvbench"
CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=180.0):
    end = time.time() + limit
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


# --- /proc ---------------------------------------------------------------------

def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # fields from "state" on


def own_cpu(pid):
    """utime + stime of pid (all its threads, ended ones too), in seconds."""
    f = stat_fields(pid)
    return (int(f[11]) + int(f[12])) / CLK


def tree(root):
    """root and all its descendants."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            ppid = int(stat_fields(d)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def tree_usage(root):
    """(CPU seconds of live processes, voluntary context switches of their
    threads, RSS bytes)."""
    cpu, switches, rss = 0.0, 0, 0
    for p in tree(root):
        try:
            f = stat_fields(p)
            cpu += (int(f[11]) + int(f[12])) / CLK
            rss += int(f[21]) * PAGE
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/status") as st:
                    for line in st:
                        # A thread that sleeps again after waking counts one
                        # voluntary switch; preemption by other load does not.
                        if line.startswith("voluntary_ctxt"):
                            switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
    return cpu, switches, rss


def sent_bytes(port):
    """Bytes the server sent on its established connections of `port`."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    return sum(int(m) for m in re.findall(r"bytes_sent:(\d+)", out))


class TransferCpu:
    """CPU of both sides of one transfer from the file's first line in the
    client's output to its last byte, counted process by process.

    Every process of the server's tree is sampled every few milliseconds
    while the transfer runs, and the sum of what each spent after the first
    byte is the server side's CPU. A parent's cutime/cstime is never used:
    sshd's per-connection processes and their `cat` end without their CPU
    ever reaching the listener. A process that ends between two samples
    loses at most one interval of its CPU. The client's CPU is read from
    /proc at both ends of the span, as the server's is, so neither side's
    start-up nor its tear-down counts."""

    INTERVAL = 0.005
    RESCAN = 20  # samples between two walks of /proc for new processes

    def __init__(self, server_pid):
        self.server_pid = server_pid
        self.pids = []
        self.last = {}  # pid -> latest CPU seconds seen
        self.base = None  # pid -> CPU seconds at the first byte
        self.final = None  # pid -> CPU seconds at the last byte
        self.client_base = self.client_final = None
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def sample(self, rescan):
        if rescan:
            self.pids = tree(self.server_pid)
        for p in self.pids:
            try:
                self.last[p] = own_cpu(p)
            except (OSError, ValueError, IndexError):
                pass  # ended: its last sample stands

    def run(self):
        n = 0
        while not self.stop.is_set() and self.final is None:
            with self.lock:
                self.sample(n % self.RESCAN == 0)
            n += 1
            time.sleep(self.INTERVAL)

    def first_byte(self, client_pid):
        with self.lock:
            self.sample(True)
            self.base = dict(self.last)
            try:
                self.client_base = own_cpu(client_pid)
            except (OSError, ValueError, IndexError):
                self.client_base = None

    def last_byte(self, client_pid):
        with self.lock:
            self.sample(True)
            self.final = dict(self.last)
            try:
                self.client_final = own_cpu(client_pid)
            except (OSError, ValueError, IndexError):
                self.client_final = None

    def server_seconds(self):
        if self.base is None or self.final is None:
            return float("nan")
        return sum(v - self.base.get(p, 0.0) for p, v in self.final.items())

    def client_seconds(self):
        if self.client_base is None or self.client_final is None:
            return float("nan")
        return self.client_final - self.client_base

    def __enter__(self):
        with self.lock:
            self.sample(True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def bulk_run(argv, server_pid, size):
    """One transfer of the bulk file: a Run whose `span` runs from the file's
    first line in the client's output to its last byte, with `server_cpu` and
    `client_cpu` (seconds) over that same span."""
    with TransferCpu(server_pid) as cpu:
        run = run_client(argv, content=size, on_first=cpu.first_byte, on_last=cpu.last_byte)
    run.server_cpu, run.client_cpu = cpu.server_seconds(), cpu.client_seconds()
    return run


class PeakSampler:
    """Samples the RSS of a process tree every 10 ms."""

    def __init__(self, root):
        self.root, self.peak, self.stop = root, 0, threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, tree_usage(self.root)[2])
            time.sleep(0.01)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


# --- running clients -----------------------------------------------------------

PIPE_BYTES = 1 << 20
CLIENT_LIMIT = 600  # seconds any one client may run
# The bulk file is lines of 63 "x" and a newline; no banner, prompt or echo
# of either side has a run this long, so it marks the file's first line.
CONTENT_MARK = b"x" * 32


def sized_pipe():
    """A pipe whose buffer holds 1 MiB. Both clients write into one of
    these: with the default 64 KiB a writer that outruns the reader blocks
    (and wakes) far more often, which costs a client CPU per byte that has
    nothing to do with the protocol."""
    r, w = os.pipe()
    fcntl.fcntl(r, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    got = fcntl.fcntl(r, fcntl.F_GETPIPE_SZ)
    if got < PIPE_BYTES:
        sys.exit(f"pipe buffer is {got} bytes, not {PIPE_BYTES}: raise fs.pipe-max-size")
    return r, w


class Run:
    """What one client run showed. `ok` only when the client reached its
    session (its marker appeared in its output), delivered everything asked
    for, and exited 0; otherwise `why` says what went wrong."""

    def __init__(self):
        self.ok, self.why = False, ""
        self.to_marker = None  # seconds from start to the marker
        self.span = None  # seconds from the content's first line to its end
        self.code = None
        self.server_cpu = self.client_cpu = float("nan")


def stderr_line(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().decode(errors="replace").strip().splitlines()
        return lines[-1] if lines else ""
    except OSError:
        return ""


def run_client(argv, marker=None, content=None, on_first=None, on_last=None):
    """Runs a client with its output in a 1 MiB pipe that this process
    drains in 1 MiB reads, the same for every client.

    With `marker`: the run counts once `marker` shows in the output, and
    `to_marker` is the time from start to it. With `content` (the bulk file's
    size in bytes): the file's first line is the marker, `span` the time from
    it to the last byte of the file, and `on_first(pid)` / `on_last(pid)` are
    called at those two moments, while the client still runs."""
    run = Run()
    expect_x = None if content is None else content // 64 * 63
    if content is not None:
        marker = CONTENT_MARK
    r, w = sized_pipe()
    err = tempfile.NamedTemporaryFile(prefix="client-err-", delete=False)
    start = time.perf_counter()
    try:
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=w, stderr=err)
    finally:
        os.close(w)
        err.close()
    # A client that hangs is ended and reported rather than stalling the run.
    watchdog = threading.Timer(CLIENT_LIMIT, os.kill, (p.pid, signal.SIGKILL))
    watchdog.start()
    first = last = None
    seen_x = 0
    tail = b""
    try:
        while True:
            chunk = os.read(r, PIPE_BYTES)
            if not chunk:
                break
            if last is not None:
                continue  # after the content: the session's end
            now = time.perf_counter()
            if first is None:
                buf = tail + chunk
                at = buf.find(marker)
                if at < 0:
                    tail = buf[-len(marker):]
                    continue
                first = now
                run.to_marker = now - start
                if on_first is not None:
                    on_first(p.pid)
                if expect_x is None:
                    last = now
                    continue
                chunk = buf[at:]
            seen_x += chunk.count(b"x")
            if seen_x >= expect_x:
                last = now
                if on_last is not None:
                    on_last(p.pid)
    finally:
        os.close(r)
    # Stopped before the client is reaped, so that it can never signal a
    # process that took over the client's id.
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    watchdog.cancel()
    watchdog.join()
    _, status, _ = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    run.code = os.waitstatus_to_exitcode(status)
    if run.code == -signal.SIGKILL:
        run.why = f"killed after {CLIENT_LIMIT} s: {stderr_line(err.name)}"
    elif first is None:
        run.why = f"never in its session (exit {run.code}): {stderr_line(err.name)}"
    elif last is None:
        run.why = f"output ended after {seen_x} of the file's {expect_x} \"x\" (exit {run.code})"
    elif run.code != 0:
        run.why = f"exit {run.code}: {stderr_line(err.name)}"
    else:
        run.ok = True
        run.span = last - first
    os.unlink(err.name)
    return run


class Nirv:
    def __init__(self, build, scratch):
        self.build, self.dir = os.path.abspath(build), os.path.join(scratch, "nirv")
        os.makedirs(self.dir)
        self.knock, self.port = free_port(), free_port()
        setup = os.path.join(self.build, "bench", "compare_setup")
        subprocess.run([setup, "settings", self.dir, str(self.knock), str(self.port)], check=True)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.dir, "LANG": "C.UTF-8"}
        self.log = open(os.path.join(self.dir, "server.err"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(self.build, "src", "nirv-server"), "-index", str(SERVER_INDEX),
             "-secret", SECRET, "-passphrase", PASSPHRASE],
            cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        if not (wait_port(self.knock) and wait_port(self.port)):
            sys.exit("nirv-server did not start; see " + self.log.name)
        self.mnemonic = os.path.join(self.dir, "mnemonic.txt")
        subprocess.run([setup, "mnemonic", os.path.join(self.dir, "config", "nirv-server"),
                        str(SERVER_INDEX), self.mnemonic], check=True)
        self.pid = self.proc.pid
        self.last_use = {}

    def argv(self, user, command=None, padding=None, source=None):
        a = [os.path.join(self.build, "tools", "client", "nirv-client"), "--host", "127.0.0.1",
             "--knock-port", str(self.knock), "--port", str(self.port), "--server-index",
             str(SERVER_INDEX), "--user-index", str(user), "--mnemonic-file", self.mnemonic]
        if command is not None:
            a += ["--command", command]
        if padding is not None:
            a += ["--padding", str(padding)]
        if source is not None:
            # The server pairs a main-port connection with the knock of the
            # same address: clients at once need addresses of their own.
            a += ["--bind", source]
        return a

    def settle(self, keys):
        # The same knock from one address within the window is a replay.
        for k in keys:
            wait = self.last_use.get(k, 0) + 1.2 - time.time()
            if wait > 0:
                time.sleep(wait)
        for k in keys:
            self.last_use[k] = time.time()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class OpenSSH:
    def __init__(self, scratch):
        self.dir = os.path.join(scratch, "ssh")
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        os.chmod(self.dir, 0o755)
        subprocess.run(["userdel", ACCOUNT], stderr=subprocess.DEVNULL)
        # "*": no password, yet not a locked account (sshd refuses those).
        subprocess.run(["useradd", "-M", "-p", "*", "-d", home, "-s", "/bin/sh", ACCOUNT],
                       check=True)
        self.user_made = True
        pw = pwd.getpwnam(ACCOUNT)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        for name in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(self.dir, name)], check=True)
        self.key = os.path.join(self.dir, "client_key")
        keys = os.path.join(self.dir, "authorized_keys")
        shutil.copy(self.key + ".pub", keys)
        os.chmod(keys, 0o644)
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {self.dir}/host_key
PidFile {self.dir}/sshd.pid
AuthorizedKeysFile {keys}
AllowUsers {ACCOUNT}
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
Ciphers chacha20-poly1305@openssh.com
MaxStartups 100
MaxSessions 100
PrintMotd no
PrintLastLog no
UseDNS no
""")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", config, "-E",
                                      os.path.join(self.dir, "sshd.log")])
        if not wait_port(self.port, 30):
            sys.exit("sshd did not start; see " + os.path.join(self.dir, "sshd.log"))
        self.pid = self.proc.pid

    def argv(self, command=None):
        a = ["ssh", "-F", "/dev/null", "-i", self.key, "-p", str(self.port), "-T",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
             "-c", "chacha20-poly1305@openssh.com", f"{ACCOUNT}@127.0.0.1"]
        if command is not None:
            a.append(command)
        return a

    def settle(self):
        # The connection's processes end a moment after the client; their CPU
        # reaches the listener when it reaps them.
        for _ in range(200):
            if len(tree(self.pid)) == 1:
                return
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        subprocess.run(["userdel", ACCOUNT], stderr=subprocess.DEVNULL)


class IdleClients:
    """Clients left idle in their sessions. Each one is typed `typed` on its
    standard input and counts as in its session once `mark` shows in its
    output (within `limit` seconds); the output is drained for the whole
    stay so that no client ever blocks on a full pipe."""

    def __init__(self, argvs, typed, mark, limit):
        self.argvs, self.typed, self.mark, self.limit = argvs, typed, mark, limit
        self.procs, self.errs, self.tails, self.marked, self.ended = [], [], {}, set(), set()
        self.stop = threading.Event()
        self.decided = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def __enter__(self):
        for a in self.argvs:
            err = tempfile.NamedTemporaryFile(prefix="idle-err-", delete=False)
            p = subprocess.Popen(a, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
            err.close()
            self.errs.append(err.name)
            self.procs.append(p)
            try:
                p.stdin.write(self.typed)
                p.stdin.flush()
            except OSError:
                pass  # ended already: reported as not in its session
        self.deadline = time.time() + self.limit
        self.thread.start()
        self.decided.wait()
        return self

    def run(self):
        sel = selectors.DefaultSelector()
        for i, p in enumerate(self.procs):
            os.set_blocking(p.stdout.fileno(), False)
            sel.register(p.stdout, selectors.EVENT_READ, i)
            self.tails[i] = b""
        open_count = len(self.procs)
        while not self.stop.is_set() and open_count:
            if not self.decided.is_set() and (
                    time.time() > self.deadline
                    or len(self.marked | self.ended) == len(self.procs)):
                self.decided.set()
            for key, _ in sel.select(0.2):
                i = key.data
                try:
                    chunk = os.read(key.fileobj.fileno(), 1 << 16)
                except BlockingIOError:
                    continue
                if not chunk:
                    sel.unregister(key.fileobj)
                    self.ended.add(i)
                    open_count -= 1
                    continue
                if i not in self.marked:
                    self.tails[i] = (self.tails[i] + chunk)[-4096:]
                    if self.mark in self.tails[i]:
                        self.marked.add(i)
        self.decided.set()

    def in_session(self):
        return len(self.marked - self.ended)

    def failures(self):
        out = []
        for i, p in enumerate(self.procs):
            if i in self.marked and i not in self.ended:
                continue
            state = "ended" if i in self.ended else "still waiting"
            where = "after its marker" if i in self.marked else "before its marker"
            out.append(f"{state} {where} (exit {p.poll()}): {stderr_line(self.errs[i])}")
        return out

    def __exit__(self, *exc):
        for p in self.procs:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.stop.set()
        self.thread.join()
        for p in self.procs:
            p.stdout.close()
        for name in self.errs:
            os.unlink(name)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--bulk-mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--idle-seconds", type=float, default=10)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: it starts sshd and adds a throwaway account")
    scratch = tempfile.mkdtemp(prefix="nirv-vs-openssh-")
    os.chmod(scratch, 0o755)
    bulk = os.path.join(scratch, "bulk.txt")
    line = b"x" * 63 + b"\n"
    with open(bulk, "wb") as f:
        block = line * 16384
        for _ in range(args.bulk_mib):
            f.write(block)
    os.chmod(bulk, 0o644)
    size = os.path.getsize(bulk)

    nirv = ssh = None
    try:
        nirv = Nirv(args.build, scratch)
        ssh = OpenSSH(scratch)
        r = {}
        failed = {}  # measure -> what went wrong, one entry per failed client

        def add(key, value):
            r.setdefault(key, []).append(value)

        def fail(key, why):
            failed.setdefault(key, []).append(why)

        def counted(key, run):
            """The run, when it counts; a failed one is kept for the report."""
            if run.ok:
                return run
            fail(key, run.why)
            return None

        hi_nirv, hi_ssh = b"\x1b[2Khi\r\n", b"hi\n"
        seen = 10
        # Warm-up: the seen user's words cached, page cache filled.
        nirv.settle([seen])
        counted("warm-up nirv", run_client(nirv.argv(seen, "echo hi"), hi_nirv))
        counted("warm-up ssh", bulk_run(ssh.argv("cat " + bulk), ssh.pid, size))
        ssh.settle()
        next_new = 100
        for rnd in range(args.rounds):
            # connect: seen user, new user, OpenSSH
            nirv.settle([seen])
            if run := counted("nirv connect seen", run_client(nirv.argv(seen, "echo hi"), hi_nirv)):
                add("nirv connect seen", run.to_marker)
            if run := counted("nirv connect new", run_client(nirv.argv(next_new, "echo hi"), hi_nirv)):
                add("nirv connect new", run.to_marker)
            next_new += 1
            if run := counted("ssh connect", run_client(ssh.argv("echo hi"), hi_ssh)):
                add("ssh connect", run.to_marker)
            ssh.settle()
            # bulk: CPU per byte of each side, and the ratios of this round
            per_byte = {}
            for name, argv, pid in (
                    ("nirv bulk 1024", nirv.argv(seen, "cat " + bulk, 1024), nirv.pid),
                    ("nirv bulk 0", nirv.argv(seen, "cat " + bulk, 0), nirv.pid),
                    ("ssh bulk", ssh.argv("cat " + bulk), ssh.pid)):
                if pid == nirv.pid:
                    nirv.settle([seen])
                run = counted(name, bulk_run(argv, pid, size))
                if pid == ssh.pid:
                    ssh.settle()
                if run is None:
                    continue
                rate = size / run.span / 1e6
                add(f"{name} MB/s", rate)
                add(f"{name} server ns/B", run.server_cpu / size * 1e9)
                add(f"{name} client ns/B", run.client_cpu / size * 1e9)
                per_byte[name] = (rate, (run.server_cpu + run.client_cpu) / size * 1e9)
            for pad in (1024, 0):
                # A ratio only from a round in which both transfers counted.
                if f"nirv bulk {pad}" in per_byte and "ssh bulk" in per_byte:
                    nirv_rate, nirv_cpu = per_byte[f"nirv bulk {pad}"]
                    ssh_rate, ssh_cpu = per_byte["ssh bulk"]
                    add(f"ratio {pad} speed", nirv_rate / ssh_rate)
                    add(f"ratio {pad} cpu", nirv_cpu / ssh_cpu)
            # burst: 20 clients at once, the seen user from 20 addresses
            sources = [f"127.0.0.{10 + i}" for i in range(20)]
            nirv.settle(sources)
            for name, srv, argvs, mark in (
                    ("nirv burst", nirv, [nirv.argv(seen, "echo hi", source=a) for a in sources],
                     hi_nirv),
                    ("ssh burst", ssh, [ssh.argv("echo hi") for _ in sources], hi_ssh)):
                with PeakSampler(srv.pid) as peak:
                    t0 = time.perf_counter()
                    procs = [subprocess.Popen(a, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE) for a in argvs]
                    outs = []
                    for p in procs:
                        try:
                            outs.append(p.communicate(timeout=CLIENT_LIMIT))
                        except subprocess.TimeoutExpired:
                            p.kill()
                            outs.append(p.communicate())
                    add(f"{name} s", time.perf_counter() - t0)
                bad = 0
                for p, (out, err) in zip(procs, outs):
                    if mark not in out or p.returncode != 0:
                        bad += 1
                        last = err.decode(errors="replace").strip().splitlines()
                        fail(name, f"exit {p.returncode}, marker {'seen' if mark in out else 'not seen'}"
                             f": {last[-1] if last else ''}")
                add(f"{name} failures", bad)
                add(f"{name} peak MiB", peak.peak / 2**20)
                if srv is ssh:
                    ssh.settle()

        # idle: 50 sessions each, measured one after the other
        idle = {}
        for name, srv in (("nirv", nirv), ("ssh", ssh)):
            sources = [f"127.0.1.{10 + i}" for i in range(50)]
            # What the server costs with no session at all is taken out.
            base0 = tree_usage(srv.pid)
            time.sleep(args.idle_seconds)
            base1 = tree_usage(srv.pid)
            if name == "nirv":
                nirv.settle(sources)
                argvs = [nirv.argv(seen, source=a) for a in sources]
                # Typed keys end with CR, as a terminal sends them; the shell's
                # own output line starts by clearing the line.
                typed, mark = b"echo idle-ready\r", b"\x1b[2Kidle-ready"
            else:
                argvs = [ssh.argv() for _ in sources]
                typed, mark = b"echo idle-ready\n", b"idle-ready\n"
            with IdleClients(argvs, typed, mark, limit=300) as clients:
                for why in clients.failures():
                    fail(f"{name} idle", why)
                live = clients.in_session()
                port = nirv.port if name == "nirv" else ssh.port
                time.sleep(3)  # first screens done
                cpu0, sw0, _ = tree_usage(srv.pid)
                b0 = sent_bytes(port)
                time.sleep(args.idle_seconds)
                cpu1, sw1, _ = tree_usage(srv.pid)
                b1 = sent_bytes(port)
                # Per session that is really in its session: a client that
                # never got there is reported, not averaged in.
                s = max(live, 1) * args.idle_seconds
                cpu = (cpu1 - cpu0) - (base1[0] - base0[0])
                switches = (sw1 - sw0) - (base1[1] - base0[1])
                idle[name] = (cpu / s * 1e3, switches / s, (b1 - b0) / s, live)
            if name == "ssh":
                ssh.settle()

        m = median

        def runs_note(name):
            n_ok, n_bad = len(r.get(f"{name} MB/s", [])), len(failed.get(name, []))
            return f" ({n_ok} runs" + (f", {n_bad} failed)" if n_bad else ")")

        def bulk_cell(name):
            if not r.get(f"{name} MB/s"):
                return "no run counted"
            server, client = m(r[f"{name} server ns/B"]), m(r[f"{name} client ns/B"])
            return (f"{m(r[f'{name} MB/s']):.0f} MB/s; CPU/byte: server {server:.2f} ns, "
                    f"client {client:.2f} ns, both {server + client:.2f} ns" + runs_note(name))

        def ratio_cell(pad):
            return (f"{m(r.get(f'ratio {pad} speed', [])):.2f}x speed, "
                    f"{m(r.get(f'ratio {pad} cpu', [])):.2f}x CPU/byte")

        def connect_cell(key):
            bad = len(failed.get(key, []))
            return f"{m(r.get(key, [])) * 1e3:.0f} ms" + (f" ({bad} failed)" if bad else "")

        def idle_cell(name):
            cpu, wakes, sent, live = idle[name]
            return (f"{cpu:.3f} ms CPU/s, {wakes:.2f} wake-ups/s, {sent:.0f} bytes/s sent "
                    f"({live} of 50 in session)")

        def burst_cell(name):
            return (f"{m(r[f'{name} s']):.2f} s, server peak {max(r[f'{name} peak MiB']):.0f} MiB"
                    f", {sum(r[f'{name} failures'])} of {20 * args.rounds} failed")

        rows = [
            ("bulk output, padding 1024 (default)", bulk_cell("nirv bulk 1024"),
             bulk_cell("ssh bulk"), ratio_cell(1024)),
            ("bulk output, legacy frames (padding 0)", bulk_cell("nirv bulk 0"),
             "(same as above)", ratio_cell(0)),
            ("connect to the output of `echo hi`, seen user", connect_cell("nirv connect seen"),
             connect_cell("ssh connect"),
             f"{m(r.get('nirv connect seen', [])) / m(r.get('ssh connect', [])):.2f}x time"),
            ("connect to the output of `echo hi`, new user", connect_cell("nirv connect new"),
             "", ""),
            ("one idle session (of 50)", idle_cell("nirv"), idle_cell("ssh"), ""),
            ("20 clients at once (`echo hi`, one user), until the last ended",
             burst_cell("nirv burst"), burst_cell("ssh burst"),
             f"{m(r['nirv burst s']) / m(r['ssh burst s']):.2f}x time"),
        ]
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        print(f"\n{size / 1e6:.0f} MB file, {args.rounds} rounds, {os.cpu_count()} cores, "
              f"load average {' '.join(load)} at the end, {time.strftime('%Y-%m-%d')}\n")
        print("| measure | nirv | OpenSSH | nirv / OpenSSH |")
        print("|---|---|---|---|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print("\nnirv / OpenSSH per round (the table gives their medians):")
        for pad in (1024, 0):
            for what in ("speed", "cpu"):
                print(f"  padding {pad}, {what}: "
                      + ", ".join(f"{x:.2f}" for x in r.get(f"ratio {pad} {what}", [])))
        print("\nall rounds:")
        for k, v in sorted(r.items()):
            print(f"  {k}: " + ", ".join(f"{x:.3g}" for x in v))
        print("\nclients that failed (not counted in the figures above):")
        if not failed:
            print("  none")
        for k, whys in sorted(failed.items()):
            print(f"  {k}: {len(whys)}")
            for why in whys:
                print(f"    {why}")
    finally:
        if ssh is not None:
            ssh.stop()
        if nirv is not None:
            nirv.stop()
            # The daemon's log says why a knock or a session was refused.
            kept = os.path.join(tempfile.gettempdir(), "compare-openssh-nirv-server.err")
            shutil.copy(nirv.log.name, kept)
            print(f"\nnirv-server's log: {kept}")
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
