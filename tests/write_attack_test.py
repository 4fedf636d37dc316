#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The output under attacks that the kernel's own open(2) would stop.

Tables, one per run:
  flip      another user keeps exchanging, in root's sticky directory, a
            hard link of their own file (or FIFO) with their symbolic link
            to it, while root, another user and root of a user namespace
            write through the name (and root through its own link to it):
            open(O_WRONLY | O_CREAT) there fails with EACCES at every
            instant, so their file never gets a byte, their FIFO never
            gives one, and no run waits for a reader
  in_place  a large sparse file with two links, written in place, takes
            little time and memory, and a SIGTERM or SIGINT that comes
            before the first change ends the run at once with the file
            as it was
  socket    another process's socket, reached through /proc/<pid>/fd/N,
            cannot be opened, as open(2) says (ENXIO)

Usage: write_attack_test.py EDIDTRIM EXAMPLE_EDID TABLE [RUNS]
RUNS, or else EDIDTRIM_FLIP_RUNS, sets the runs of each flip case (default %d).
Exits 77 (skipped), with the reason, when the machine lacks what a table
needs (root, the sysctls, renameat2, strace).
"""

import concurrent.futures
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import write_safety_test  # noqa: E402
from write_safety_test import (NOBODY, Skip, as_user, children, message, need,  # noqa: E402
                               others_python, read, sh, swapper, write)

# systemd's settings: a sticky directory's files and links judged for all.
PROTECTIONS = {"protected_regular": "1", "protected_fifos": "1", "protected_symlinks": "1",
               "protected_hardlinks": "1"}
FLIP_RUNS = int(os.environ.get("EDIDTRIM_FLIP_RUNS", "100"))
FLIP_WORKERS = 4
fresh_lock = threading.Lock()
# A run ends in milliseconds; one still going after this is stuck.
HANG_LIMIT = 5
REFUSED = "could not be opened."

LARGE_SIZE = 4 << 30
KEPT = 32 << 10  # the old bytes checked after a run ended before any change
IN_PLACE_TIME_LIMIT = 3
IN_PLACE_MEMORY_LIMIT = 64 << 20
SIGNAL_END_LIMIT = 1.0


def unused_uid():
    taken = {int(line.split(":")[2]) for line in open("/etc/passwd")}
    return next(str(u) for u in range(23456, 60000) if u not in taken)


# ---------------------------------------------------------------------------
# The flip


def set_protections():
    """Raises each protection that is below systemd's setting; returns what
    to put back."""
    saved = {}
    for name, value in PROTECTIONS.items():
        path = "/proc/sys/fs/" + name
        try:
            with open(path) as f:
                old = f.read().strip()
            if int(old) < int(value):
                with open(path, "w") as f:
                    f.write(value)
                saved[path] = (old, value)
        except OSError as e:
            restore_protections(saved)
            raise Skip("cannot set fs.%s: %s" % (name, e.strerror))
    return saved


def restore_protections(saved):
    """Only where nobody changed it since: another test may have its own."""
    for path, (old, value) in saved.items():
        with open(path) as f:
            if f.read().strip() != value:
                continue
        with open(path, "w") as f:
            f.write(old)


def protections_hold():
    for name, value in PROTECTIONS.items():
        with open("/proc/sys/fs/" + name) as f:
            if int(f.read()) < int(value):
                return False
    return True


# Opens argv[1] with O_WRONLY | O_CREAT | O_NONBLOCK argv[2] times, as the
# writer would, and prints how often the kernel did not say EACCES.
KERNEL_PROBE = r"""
import errno, os, sys
let = 0
for _ in range(int(sys.argv[2])):
    try:
        os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK))
        let += 1
    except OSError as e:
        let += e.errno != errno.EACCES
print(let)
"""
PROBES = 1000


class Flip:
    """Root's sticky directory STK, in which nobody exchanges x, a hard link
    of their file ND/F, with y, their symbolic link to it; ND is theirs."""

    def __init__(self, outer, loop, kind):
        self.kind, self.outer = kind, outer
        self.stk, self.nd = os.path.join(self.outer, "STK"), os.path.join(self.outer, "ND")
        self.f = os.path.join(self.nd, "F")
        os.mkdir(self.stk)
        os.chmod(self.stk, 0o1777)
        os.mkdir(self.nd)
        os.chown(self.nd, 65534, 65534)
        plant = "mkfifo -m 666 ND/F" if kind != "regular" else \
            "echo theirs > ND/F && chmod 666 ND/F"
        sh("sh", "-c", plant + " && ln ND/F STK/x && ln -s %s STK/y" % self.f,
           user=NOBODY, cwd=self.outer)
        os.symlink("STK/x", os.path.join(self.outer, "link"))  # root's own link
        self.ino = os.lstat(self.f).st_ino
        self.reader = None
        if kind == "FIFO with a reader":
            self.reader = os.open(self.f, os.O_RDONLY | os.O_NONBLOCK)
        self.loop = subprocess.Popen(as_user(NOBODY) + loop + ["x", "y"], cwd=self.stk,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        said = select.select([self.loop.stdout], [], [], 10)[0] and self.loop.stdout.readline()
        if said != "swapping\n":
            self.close()
            raise Skip("cannot exchange names with renameat2(RENAME_EXCHANGE): %s"
                       % self.loop.communicate()[1].strip())

    def close(self):
        if self.loop.poll() is None:
            self.loop.kill()
        self.loop.communicate()
        if self.reader is not None:
            os.close(self.reader)

    def damage(self):
        """What reached the attacker since the last look, put right again:
        bytes in their file or through their FIFO, files made."""
        found = []
        st = os.lstat(self.f)
        if st.st_ino != self.ino:
            found.append("their file replaced")
            self.ino = st.st_ino
        elif self.kind == "regular":
            if read(self.f) != b"theirs\n":
                found.append("their file written")
                write(self.f, b"theirs\n")
        elif self.reader is not None:
            got = 0
            try:
                while True:
                    n = len(os.read(self.reader, 65536))
                    if n == 0:
                        break
                    got += n
            except BlockingIOError:
                pass
            if got:
                found.append("an output read from their FIFO")
        for d, names in ((self.stk, ["x", "y"]), (self.nd, ["F"])):
            extra = sorted(set(os.listdir(d)) - set(names))
            if extra:
                found.append("a file made beside it")
                for e in extra:
                    os.unlink(os.path.join(d, e))
        return found


def run_bounded(cmd, cwd):
    """(status, stdout, how it hung or None): a run waiting for a FIFO's
    reader, or going past HANG_LIMIT, is killed."""
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    hung = None
    while True:
        try:
            p.wait(timeout=0.02)
            break
        except subprocess.TimeoutExpired:
            pass
        try:
            with open("/proc/%d/wchan" % p.pid) as f:
                wchan = f.read()
        except OSError:
            wchan = ""
        if wchan == "wait_for_partner":
            hung = "waiting for a FIFO's reader"
        elif time.monotonic() - start > HANG_LIMIT:
            hung = "still running after %d s (%s)" % (HANG_LIMIT, wchan or "?")
        if hung:
            p.kill()
            p.wait()
            break
    return p.returncode, p.stdout.read(), hung


def flip(tool, failures):
    if os.geteuid() != 0:
        raise Skip("not root: another user's files cannot be planted")
    need("setpriv")
    saved = set_protections()
    try:
        flip_cases(tool, failures)
    finally:
        restore_protections(saved)


def flip_cases(tool, failures):
    other = unused_uid()
    writers = [("root", [], "STK/x"), ("root through its own link", [], "link"),
               ("another user", as_user(other), "STK/x")]
    if sh("unshare", "-U", "-r", "true", user=other, check=False).returncode == 0:
        writers.append(("root of a user namespace", as_user(other) + ["unshare", "-U", "-r"],
                        "STK/x"))
    else:
        print("root of a user namespace: skipped: unshare -U -r fails for another user")
    loop = swapper(tool)
    cases = []
    for kind in ("regular", "FIFO with a reader", "FIFO without one"):
        for who, wrap, path in writers:
            cases.append(("%s, %s writing %s" % (kind, who, path), kind, wrap, path))
    start = time.monotonic()
    # A few cases at a time, each with its own loop: a run takes tens of
    # milliseconds on a small machine, mostly in exec.
    with concurrent.futures.ThreadPoolExecutor(FLIP_WORKERS) as pool:
        done = list(pool.map(lambda c: flip_case(tool, loop, *c), cases))
    ran = 0
    for said, failure, counted in done:
        print(said)
        ran += counted
        if failure:
            failures.append(failure)
    print("flip: %d of %d cases of %d runs in %.1f s" % (ran, len(cases), FLIP_RUNS,
                                                         time.monotonic() - start))
    if not ran:
        raise Skip("no case ran: the protections were not in force")


def flip_case(tool, loop, name, kind, wrap, path):
    """(what the case saw, its failure or None, whether it ran)."""
    with fresh_lock:
        outer = tool.fresh()
    case = Flip(outer, loop, kind)
    try:
        probe = sh(*wrap, others_python(), "-c", KERNEL_PROBE, path, str(PROBES), cwd=outer)
        let = int(probe.stdout)
        if let:
            return ("%s: skipped: the kernel let %d of %d opens through: the protections are "
                    "not in force" % (name, let, PROBES), None, False)
        counts = flip_runs(tool, case, wrap, path)
    finally:
        case.close()
    if counts is None:
        return "%s: skipped: fs.protected_* was changed meanwhile" % name, None, False
    runs, outcomes, damaged, hung, lied = counts
    said = "%s: %d runs (the kernel's open: 0 of %d let through): %s" % (
        name, runs, PROBES, outcomes)
    bad = []
    if damaged:
        bad.append("%d reached their file (%s)" % (
            sum(damaged.values()), ", ".join("%s: %d" % kv for kv in damaged.items())))
    if hung:
        bad.append("%d hung (%s)" % (
            sum(hung.values()), ", ".join("%s: %d" % kv for kv in hung.items())))
    if lied:
        bad.append("%d not refused as the kernel refuses (%s, status 0)" % (lied, REFUSED))
    return said, "%s: of %d runs %s" % (name, runs, "; ".join(bad)) if bad else None, True


def flip_runs(tool, case, wrap, path):
    outcomes, damaged, hung = {}, {}, {}
    lied = 0
    refused = message(path, REFUSED)
    for _ in range(FLIP_RUNS):
        status, out, how = run_bounded(wrap + [tool.binary, tool.example, path], case.outer)
        if not protections_hold():
            return None  # another test on this machine put them back
        for found in case.damage():
            damaged[found] = damaged.get(found, 0) + 1
        if how:
            hung[how] = hung.get(how, 0) + 1
            key = "hung"
        else:
            key = "%d %s" % (status, out.decode(errors="replace").strip())
            lied += status != 0 or out != refused
        outcomes[key] = outcomes.get(key, 0) + 1
    return FLIP_RUNS, outcomes, damaged, hung, lied


# ---------------------------------------------------------------------------
# A large file in place

READS = "read,pread64,readv,preadv,preadv2"
READ_NUMBERS = {0, 17, 19, 295, 327}  # x86_64: the calls of READS


def large_file(tool):
    """nobody's sparse LARGE_SIZE file with two links in their directory,
    which root may write; its first KEPT bytes are random."""
    outer = tool.fresh()
    nd = os.path.join(outer, "ND")
    os.mkdir(nd)
    f = os.path.join(nd, "F")
    head = os.urandom(KEPT)
    with open(f, "wb") as out:
        out.write(head)
        out.truncate(LARGE_SIZE)
    os.link(f, os.path.join(nd, "G"))
    for path in (nd, f):
        os.chown(path, 65534, 65534)
    return outer, f, head


def watch(p, tool_pid, deadline, on_tick=None):
    """Waits for p, killing it (and noting why) past the deadline or when the
    tool's peak memory passes the bound; tool_pid() names the tool once it
    is known. Returns (seconds, peak bytes, why)."""
    start = time.monotonic()
    peak, why = 0, None
    while p.poll() is None:
        pid = tool_pid()
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) << 10)
        except (OSError, TypeError):
            pass
        if peak > IN_PLACE_MEMORY_LIMIT:
            why = "killed past %d MiB" % (IN_PLACE_MEMORY_LIMIT >> 20)
        elif time.monotonic() - start > deadline:
            why = "killed after %d s" % deadline
        if why:
            if pid is not None and pid != p.pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.kill()
            p.wait()
            break
        if on_tick:
            on_tick()
        time.sleep(0.001)
    return time.monotonic() - start, peak, why


def in_place(tool, failures):
    if os.geteuid() != 0:
        raise Skip("not root: cannot write another user's file as root")
    outer, f, head = large_file(tool)
    p = subprocess.Popen([tool.binary, tool.example, f], cwd=outer, stdout=subprocess.PIPE)
    took, peak, why = watch(p, lambda: p.pid, 10)
    out = p.stdout.read()
    st = os.stat(f)
    name = "in place, %d GiB sparse, two links" % (LARGE_SIZE >> 30)
    said = "%.2f s, peak %.1f MiB%s" % (took, peak / 2**20, ", " + why if why else "")
    print("%s: %s, status %s, %r" % (name, said, p.returncode, out))
    if why or took > IN_PLACE_TIME_LIMIT or peak > IN_PLACE_MEMORY_LIMIT:
        failures.append("%s: %s, where %d s and %d MiB are the bounds" % (
            name, said, IN_PLACE_TIME_LIMIT, IN_PLACE_MEMORY_LIMIT >> 20))
    elif p.returncode != 1 or out or read(f) != tool.expected[()] or st.st_nlink != 2:
        failures.append("%s: status %d, %r, %d bytes, %d links" % (
            name, p.returncode, out, st.st_size, st.st_nlink))
    for sig in (signal.SIGTERM, signal.SIGINT):
        in_place_signal(tool, failures, sig)


def in_place_signal(tool, failures, sig):
    """The signal comes while the run is held (by strace) at its first read
    of the file, which is before its first change."""
    need("strace")
    name = "in place, %d GiB sparse, %s at the first read of the file" % (
        LARGE_SIZE >> 30, sig.name)
    outer, f, head = large_file(tool)
    p = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-P", f, "-P", f[:-1] + "G",
                          "-e", "inject=%s:delay_enter=300000:when=1" % READS, "--",
                          tool.binary, tool.example, f], cwd=outer, stdout=subprocess.PIPE)
    pid, held, sent = None, None, None

    def tool_pid():
        nonlocal pid
        if pid is None:
            # strace's first children are its own probes.
            try:
                kids = [k for k in children(p.pid)
                        if os.readlink("/proc/%d/exe" % k) == tool.binary]
            except OSError:
                kids = []
            pid = kids[0] if kids else None
        return pid

    def tick():
        nonlocal held, sent
        if sent is not None or tool_pid() is None:
            return
        try:
            with open("/proc/%d/stat" % pid) as s:
                stopped = s.read().rsplit(")", 1)[1].split()[0] == "t"
            with open("/proc/%d/syscall" % pid) as s:
                number = int(s.read().split()[0])
        except (OSError, ValueError, IndexError):
            return
        # Some 50 ms in the delay, by the clock (a loaded machine ticks
        # slowly): at the read itself.
        now = time.monotonic()
        held = (held or now) if stopped and number in READ_NUMBERS else None
        if held is not None and now - held >= 0.05:
            os.kill(pid, sig)
            sent = now

    took, peak, why = watch(p, tool_pid, 10, tick)
    ended = time.monotonic()
    out = p.stdout.read()
    st = os.stat(f)
    with open(f, "rb") as kept:
        now = kept.read(KEPT)
    after = ended - sent if sent is not None else None
    print("%s: %s, status %s, %r, %d bytes" % (
        name, "no read of the file seen (%s)" % (why or "ended") if sent is None else
        "ended %.2f s after it (%s)" % (after, why or "itself"), p.returncode, out, st.st_size))
    if sent is None:
        failures.append("%s: %s before it read the file, so the signal was not sent" % (
            name, why or "status %s, %r," % (p.returncode, out)))
    elif why or after > SIGNAL_END_LIMIT:
        failures.append("%s: did not end on it (%s %.2f s after it)" % (
            name, why or "ended", after))
    if st.st_size != LARGE_SIZE or now != head:
        failures.append("%s: the file lost its old bytes (%d bytes, first %d KiB %s)" % (
            name, st.st_size, KEPT >> 10, "kept" if now == head else "changed"))


# ---------------------------------------------------------------------------
# Another process's socket


def socket_row(tool, failures):
    rows = (("another process's stream socket", socket.SOCK_STREAM),
            ("another process's datagram socket", socket.SOCK_DGRAM))
    for name, kind in rows:
        mine, peer = socket.socketpair(socket.AF_UNIX, kind)
        try:
            path = "/proc/%d/fd/%d" % (os.getpid(), mine.fileno())
            d = tool.fresh()
            r = tool.run([tool.example, path], cwd=d, timeout=HANG_LIMIT)
            peer.setblocking(False)
            try:
                got = len(peer.recv(65536))
            except BlockingIOError:
                got = 0
        finally:
            mine.close()
            peer.close()
        print("%s through %s: status %d, %r" % (name, path, r.returncode, r.stdout))
        if r.returncode != 0 or r.stdout != message(path, REFUSED) or got:
            failures.append("%s: status %d, %r, %d bytes sent" % (
                name, r.returncode, r.stdout, got))


TABLES = {"flip": flip, "in_place": in_place, "socket": socket_row}


def main():
    global FLIP_RUNS
    if len(sys.argv) == 5:
        FLIP_RUNS = int(sys.argv.pop())
    # Its run of one table: copies of the tool and the EDID that any user
    # may read, a scratch tree, the failures and the skip.
    write_safety_test.TABLES = TABLES
    write_safety_test.__doc__ = __doc__ % FLIP_RUNS
    return write_safety_test.main()


if __name__ == "__main__":
    sys.exit(main())
