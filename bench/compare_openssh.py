#!/usr/bin/env python3
"""nirv against OpenSSH on this machine, in one run, measurements interleaved.

Started by bench/compare_openssh.sh (which installs OpenSSH's server and
builds what is needed); run as root. It starts a throwaway nirv-server
(first run, index 1000) and a throwaway OpenSSH server, each on a free
loopback port: sshd with its own host key, only chacha20-poly1305 allowed
and a clean account (an empty home, /bin/sh, no start-up files) made for the
run and removed afterwards. Then, round by round, nirv and OpenSSH in turn:

  bulk      `cat` of a text file, the bytes counted from the client's first
            output byte to its end; nirv at padding 1024 (the default) and 0
            (legacy frames). CPU per byte of each side over the same span:
            every process of the server side (nirv's daemon with all its
            threads; sshd's listener, its per-connection processes and their
            `cat`) sampled while the transfer runs, and the client process,
            over the file's bytes. Ratios are taken round by round.
  connect   from starting the client to the output of `echo hi`: a user the
            server has seen, and (nirv) a user knocking for the first time.
  idle      50 sessions left idle for a while: CPU, wake-ups (context
            switches of the server's threads) and bytes the server sent, per
            session and second, less what the server costs with no session.
  burst     20 clients started at once, each running `echo hi`: the time
            until the last one ended and the server's peak memory.

Prints a Markdown table of medians and the per-round ratios.
"""
import argparse
import os
import pwd
import re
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
    """CPU of both sides of one transfer from the client's first output byte
    to its end, counted process by process.

    Every process of the server's tree is sampled every few milliseconds
    while the transfer runs, and the sum of what each spent after the first
    byte is the server side's CPU. A parent's cutime/cstime is never used:
    sshd's per-connection processes and their `cat` end without their CPU
    ever reaching the listener. A process that ends between two samples
    loses at most one interval of its CPU. The client's CPU is its rusage at
    the end less its CPU at the first byte."""

    INTERVAL = 0.005
    RESCAN = 20  # samples between two walks of /proc for new processes

    def __init__(self, server_pid):
        self.server_pid = server_pid
        self.pids = []
        self.last = {}  # pid -> latest CPU seconds seen
        self.base = None  # pid -> CPU seconds at the first byte
        self.client_base = 0.0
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
        while not self.stop.is_set():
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
                self.client_base = 0.0

    def server_seconds(self):
        if self.base is None:
            return float("nan")
        return sum(v - self.base.get(p, 0.0) for p, v in self.last.items())

    def __enter__(self):
        with self.lock:
            self.sample(True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.sample(True)


def bulk_run(argv, server_pid):
    """(MB/s, server CPU seconds, client CPU seconds, bytes) of one transfer,
    both CPU figures from the first output byte on."""
    with TransferCpu(server_pid) as cpu:
        _, dt, n, client_total, _ = run_client(argv, on_first=cpu.first_byte)
    return n / dt / 1e6, cpu.server_seconds(), client_total - cpu.client_base, n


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

def run_client(argv, until=None, on_first=None):
    """Runs a client; returns (seconds to `until` in its output or to its first
    byte, seconds from first byte to end, bytes, client CPU seconds, exit code).
    `on_first(pid)` is called when the first output byte has arrived."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    first = marked = None
    total = 0
    tail = b""
    while True:
        chunk = p.stdout.read1(1 << 20)
        if not chunk:
            break
        now = time.perf_counter()
        if first is None:
            first = now
            if on_first is not None:
                on_first(p.pid)
        total += len(chunk)
        if until is not None and marked is None:
            tail = (tail + chunk)[-4096:]
            if until in tail:
                marked = now
    end = time.perf_counter()
    _, status, ru = os.wait4(p.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    first = first or end
    to_mark = (marked if until is not None else first) or end
    return to_mark - start, end - first, total, ru.ru_utime + ru.ru_stime, code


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

        def add(key, value):
            r.setdefault(key, []).append(value)

        hi_nirv, hi_ssh = b"\x1b[2Khi\r\n", b"hi\n"
        seen = 10
        # Warm-up: the seen user's words cached, page cache filled.
        nirv.settle([seen])
        run_client(nirv.argv(seen, "echo hi"), hi_nirv)
        run_client(ssh.argv("cat " + bulk))
        next_new = 100
        for rnd in range(args.rounds):
            # connect: seen user, new user, OpenSSH
            nirv.settle([seen])
            add("nirv connect seen", run_client(nirv.argv(seen, "echo hi"), hi_nirv)[0])
            add("nirv connect new", run_client(nirv.argv(next_new, "echo hi"), hi_nirv)[0])
            next_new += 1
            add("ssh connect", run_client(ssh.argv("echo hi"), hi_ssh)[0])
            ssh.settle()
            # bulk: CPU per byte of each side, and the ratios of this round
            per_byte = {}
            for name, argv, pid in (
                    ("nirv bulk 1024", nirv.argv(seen, "cat " + bulk, 1024), nirv.pid),
                    ("nirv bulk 0", nirv.argv(seen, "cat " + bulk, 0), nirv.pid),
                    ("ssh bulk", ssh.argv("cat " + bulk), ssh.pid)):
                if pid == nirv.pid:
                    nirv.settle([seen])
                rate, server, client, _ = bulk_run(argv, pid)
                add(f"{name} MB/s", rate)
                add(f"{name} server ns/B", server / size * 1e9)
                add(f"{name} client ns/B", client / size * 1e9)
                per_byte[name] = (rate, (server + client) / size * 1e9)
                if pid == ssh.pid:
                    ssh.settle()
            for pad in (1024, 0):
                nirv_rate, nirv_cpu = per_byte[f"nirv bulk {pad}"]
                ssh_rate, ssh_cpu = per_byte["ssh bulk"]
                add(f"ratio {pad} speed", nirv_rate / ssh_rate)
                add(f"ratio {pad} cpu", nirv_cpu / ssh_cpu)
            # burst: 20 clients at once, the seen user from 20 addresses
            sources = [f"127.0.0.{10 + i}" for i in range(20)]
            nirv.settle(sources)
            with PeakSampler(nirv.pid) as peak:
                t0 = time.perf_counter()
                procs = [subprocess.Popen(nirv.argv(seen, "echo hi", source=a),
                                          stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL) for a in sources]
                codes = [p.wait() for p in procs]
                add("nirv burst s", time.perf_counter() - t0)
            add("nirv burst failures", sum(1 for c in codes if c != 0))
            add("nirv burst peak MiB", peak.peak / 2**20)
            with PeakSampler(ssh.pid) as peak:
                t0 = time.perf_counter()
                procs = [subprocess.Popen(ssh.argv("echo hi"), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL) for _ in sources]
                codes = [p.wait() for p in procs]
                add("ssh burst s", time.perf_counter() - t0)
            add("ssh burst failures", sum(1 for c in codes if c != 0))
            add("ssh burst peak MiB", peak.peak / 2**20)
            ssh.settle()

        # idle: 50 sessions each, measured one after the other
        idle = {}
        for name, srv in (("nirv", nirv), ("ssh", ssh)):
            sources = [f"127.0.1.{10 + i}" for i in range(50)]
            # What the server costs with no session at all is taken out.
            base0 = tree_usage(srv.pid)
            time.sleep(args.idle_seconds)
            base1 = tree_usage(srv.pid)
            procs = []
            for a in sources:
                argv = nirv.argv(seen, source=a) if name == "nirv" else ssh.argv()
                procs.append(subprocess.Popen(argv, stdin=subprocess.PIPE,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            port = nirv.port if name == "nirv" else ssh.port
            for _ in range(600):
                if len(re.findall(r"bytes_sent", subprocess.run(
                        ["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                        capture_output=True, text=True).stdout)) >= 50:
                    break
                time.sleep(0.1)
            time.sleep(3)  # handshakes and first screens done
            cpu0, sw0, _ = tree_usage(srv.pid)
            b0 = sent_bytes(port)
            time.sleep(args.idle_seconds)
            cpu1, sw1, _ = tree_usage(srv.pid)
            b1 = sent_bytes(port)
            s = 50 * args.idle_seconds
            cpu = (cpu1 - cpu0) - (base1[0] - base0[0])
            switches = (sw1 - sw0) - (base1[1] - base0[1])
            idle[name] = (cpu / s * 1e3, switches / s, (b1 - b0) / s)
            for p in procs:
                p.stdin.close()
            for p in procs:
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
            if name == "ssh":
                ssh.settle()

        m = median

        def bulk_cell(name):
            server, client = m(r[f"{name} server ns/B"]), m(r[f"{name} client ns/B"])
            return (f"{m(r[f'{name} MB/s']):.0f} MB/s; CPU/byte: server {server:.2f} ns, "
                    f"client {client:.2f} ns")

        def ratio_cell(pad):
            return (f"{m(r[f'ratio {pad} speed']):.2f}x speed, "
                    f"{m(r[f'ratio {pad} cpu']):.2f}x CPU/byte")

        rows = [
            ("bulk output, padding 1024 (default)", bulk_cell("nirv bulk 1024"),
             bulk_cell("ssh bulk"), ratio_cell(1024)),
            ("bulk output, legacy frames (padding 0)", bulk_cell("nirv bulk 0"),
             "(same as above)", ratio_cell(0)),
            ("connect to the output of `echo hi`, seen user",
             f"{m(r['nirv connect seen']) * 1e3:.0f} ms",
             f"{m(r['ssh connect']) * 1e3:.0f} ms",
             f"{m(r['nirv connect seen']) / m(r['ssh connect']):.2f}x time"),
            ("connect to the output of `echo hi`, new user",
             f"{m(r['nirv connect new']) * 1e3:.0f} ms", "", ""),
            ("one idle session (of 50)",
             f"{idle['nirv'][0]:.3f} ms CPU/s, {idle['nirv'][1]:.2f} wake-ups/s, "
             f"{idle['nirv'][2]:.0f} bytes/s sent",
             f"{idle['ssh'][0]:.3f} ms CPU/s, {idle['ssh'][1]:.2f} wake-ups/s, "
             f"{idle['ssh'][2]:.0f} bytes/s sent", ""),
            ("20 clients at once (`echo hi`, one user), until the last ended",
             f"{m(r['nirv burst s']):.2f} s, server peak {max(r['nirv burst peak MiB']):.0f} MiB"
             f", {max(r['nirv burst failures'])} failed",
             f"{m(r['ssh burst s']):.2f} s, server peak {max(r['ssh burst peak MiB']):.0f} MiB"
             f", {max(r['ssh burst failures'])} failed",
             f"{m(r['nirv burst s']) / m(r['ssh burst s']):.2f}x time"),
        ]
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        print(f"\n{size / 1e6:.0f} MB file, {args.rounds} rounds, {os.cpu_count()} cores, "
              f"load average {' '.join(load)} at the end\n")
        print("| measure | nirv | OpenSSH | nirv / OpenSSH |")
        print("|---|---|---|---|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print("\nnirv / OpenSSH per round (the table gives their medians):")
        for pad in (1024, 0):
            for what in ("speed", "cpu"):
                print(f"  padding {pad}, {what}: "
                      + ", ".join(f"{x:.2f}" for x in r[f"ratio {pad} {what}"]))
        print("\nall rounds:")
        for k, v in sorted(r.items()):
            print(f"  {k}: " + ", ".join(f"{x:.3g}" for x in v))
    finally:
        if ssh is not None:
            ssh.stop()
        if nirv is not None:
            nirv.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
