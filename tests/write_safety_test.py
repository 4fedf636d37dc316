#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The output as an attacker and a careful administrator meet it.

Tables, one per run:
  protections  links and files that another user planted in a sticky
               directory are refused as open(2) would refuse them, under the
               link and sticky-directory protections Debian sets, also while
               that user swaps a link and a directory of theirs in a loop
  identity     a written file keeps its owner, group, mode, ACL, extended
               attributes, inode flags and hard links, replaced by a new
               inode wherever it can be, by root of a container too; a new
               one gets what open(O_CREAT, 0666) would give it
  concurrency  two runs writing one file in place leave one whole output;
               a failed append is cut back only while no other writer has
               appended; another user's read lock makes a run wait a few
               seconds at most
  signals      a signal that arrives during a write changes neither the
               message nor the exit status; one that arrives while a run
               waits for another process's lock still ends it, even once
               that process has put a FIFO at the name

Usage: write_safety_test.py EDIDTRIM EXAMPLE_EDID TABLE
Exits 77 (skipped), with the reason, when the machine lacks what a table needs
(root, the sysctls, strace, the acl and attr tools). A row that needs what
the machine lacks (a user namespace, renameat2) says so and is left out.
"""

import concurrent.futures
import fcntl
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
NOBODY = "nobody"
# Debian's settings (procps, protect-links.conf).
PROTECTIONS = {"protected_symlinks": "1", "protected_regular": "2", "protected_fifos": "1"}
CONCURRENT_ROUNDS = 200
# The longest a run waits for another process's lock is 3 s; the margin is
# for a loaded machine.
LOCK_WAIT_LIMIT = 6
# Runs against the swap loop: a resolution that reads the link itself lost
# 1 in 4 to 1 in 20 of them here, in 10-35 s.
SWAP_RUNS = 2000
SWAP_DEADLINE = 60


class Skip(Exception):
    pass


def sh(*args, user=None, check=True, **kwargs):
    cmd = list(args)
    if user is not None:
        cmd = as_user(user) + cmd
    return subprocess.run(cmd, check=check, capture_output=True, **kwargs)


def as_user(user):
    if os.geteuid() != 0:
        raise Skip("not root: cannot act as %s" % user)
    return ["setpriv", "--reuid", user, "--regid", user if user != NOBODY else "nogroup",
            "--clear-groups", "--"]


def others_python():
    """A Python that another user may run: this one may live in root's home."""
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def other_user():
    """A user that is neither root nor nobody, for owners of files."""
    for line in open("/etc/passwd"):
        name, _, uid = line.split(":")[:3]
        if 1000 <= int(uid) < 65534:
            return name
    raise Skip("no ordinary user on this machine to own a file")


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip("%s is not installed" % tool)


class Tool:
    def __init__(self, binary, example, root):
        self.binary = binary
        self.example = example
        self.root = root
        self.count = 0
        self.expected = {}
        for form in ([], ["--to-dvi"]):
            d = self.fresh()
            self.run(form + [example, "ref.bin"], cwd=d)
            with open(os.path.join(d, "ref.bin"), "rb") as f:
                self.expected[tuple(form)] = f.read()

    def fresh(self, mode=0o755):
        self.count += 1
        d = os.path.join(self.root, "case%03d" % self.count)
        os.mkdir(d)
        os.chmod(d, mode)
        return d

    def run(self, args, cwd, user=None, strace=(), timeout=30, wrap=()):
        cmd = list(wrap) + [self.binary] + args
        if strace:
            need("strace")
            rules = []
            for rule in strace:
                rules += ["-e", rule]
            cmd = ["strace", "-qq", "-o", "/dev/null"] + rules + ["--"] + cmd
        if user is not None:
            cmd = as_user(user) + cmd
        return subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=timeout, env=traced_env())


def traced_env():
    """The environment for a run under strace: a sanitizer's leak check
    refuses to run under ptrace."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def message(path, what):
    return ('ERROR: Output file "%s" %s\n' % (path, what)).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# Another user's process, told what to do next line by line

# Takes an OFD read lock on argv[1] (a file it may only read), or with
# argv[2] "lease" a read lease (of a file it owns) that it does not give up
# when asked, says "locked", then does what each line asks and answers it;
# ends by itself after 30 s of silence, which lets the lock go.
HOLDER = r"""
import fcntl, os, select, signal, struct, sys
path = sys.argv[1]
fd = os.open(path, os.O_RDONLY)
if sys.argv[2:] == ["lease"]:
    signal.signal(signal.SIGIO, signal.SIG_IGN)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
else:
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, 0, 0, 0, 0))
print("locked", flush=True)
while select.select([sys.stdin], [], [], 30)[0]:
    line = sys.stdin.readline().strip()
    if not line:
        break
    if line == "release":
        os.close(fd)
    elif line == "fifo":
        fifo = os.path.join(os.path.dirname(path), ".fifo")
        os.mkfifo(fifo)
        os.rename(fifo, path)
    print(line, flush=True)
"""


class Holder:
    """HOLDER, run as user: a context that ends it whatever happened."""

    def __init__(self, user, path, kind="lock"):
        self.p = subprocess.Popen(as_user(user) + [others_python(), "-c", HOLDER, path, kind],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.expect("locked")

    def expect(self, line):
        if not select.select([self.p.stdout], [], [], 10)[0] or \
                self.p.stdout.readline().strip() != line:
            raise RuntimeError("the lock holder did not say %r: %s" % (line, self.close()))

    def tell(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        self.expect(line)

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        return self.p.communicate()[1].strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Sticky directories


def set_protections():
    """The protections as Debian sets them; returns what to put back."""
    saved = {}
    for name, value in PROTECTIONS.items():
        path = "/proc/sys/fs/" + name
        try:
            with open(path) as f:
                saved[path] = f.read().strip()
            with open(path, "w") as f:
                f.write(value)
        except OSError as e:
            restore_protections(saved)
            raise Skip("cannot set fs.%s: %s" % (name, e.strerror))
    return saved


def restore_protections(saved):
    for path, value in saved.items():
        with open(path, "w") as f:
            f.write(value)


def protections(tool, failures):
    if os.geteuid() != 0:
        raise Skip("not root: another user's files cannot be planted")
    saved = set_protections()
    try:
        check_protections(tool, failures)
        moved_away(tool, failures)
        try:
            user_namespace(tool, failures)
        except Skip as e:
            print("in a user namespace: skipped: %s" % e)
        moving_name(tool, failures)
        try:
            swap_race(tool, failures)
        except Skip as e:
            print("a link and a directory swapped in a loop: skipped: %s" % e)
    finally:
        restore_protections(saved)


def check_protections(tool, failures):
    def plant(d, *cmd):
        sh(*cmd, user=NOBODY, cwd=d)

    victim = lambda d: os.path.join(d, "..", "victim")
    # name, directory mode, what nobody plants there, the output, and for the
    # outputs that the kernel's O_CREAT open lets through, the file that then
    # holds the EDID; every other output is refused with nothing changed.
    cases = [
        ("another user's link to an existing file", 0o1777,
         lambda d: plant(d, "ln", "-s", victim(d), "out.bin"), "out.bin", None),
        ("another user's link to a missing file", 0o1777,
         lambda d: plant(d, "ln", "-s", "missing.bin", "out.bin"), "out.bin", None),
        # Were it followed, the write would fail instead of the open.
        ("another user's link to a device", 0o1777,
         lambda d: plant(d, "ln", "-s", "/dev/full", "out.bin"), "out.bin", None),
        ("another user's regular file", 0o1777,
         lambda d: plant(d, "sh", "-c", "echo planted > out.bin"), "out.bin", None),
        ("another user's regular file, group-writable directory", 0o1770,
         lambda d: plant(d, "sh", "-c", "echo planted > out.bin"), "out.bin", None),
        ("another user's FIFO", 0o1777, lambda d: plant(d, "mkfifo", "out.bin"), "out.bin", None),
        # The kernel's rule, not a blanket refusal: these are followed.
        ("root's own link", 0o1777, lambda d: os.symlink(victim(d), os.path.join(d, "out.bin")),
         "out.bin", "victim"),
        ("another user's link, directory not sticky", 0o777,
         lambda d: plant(d, "ln", "-s", victim(d), "out.bin"), "out.bin", "victim"),
        # Refused as cp refuses it: what the link names is not this run's to make.
        ("root's own link to a missing file", 0o755,
         lambda d: os.symlink("missing.bin", os.path.join(d, "out.bin")), "out.bin", None),
        # Only the last link of a path is judged so; one on the way is not.
        ("another user's link to a directory, on the way", 0o1777,
         lambda d: plant(d, "ln", "-s", "..", "up"), "up/new.bin", "new.bin"),
    ]
    for name, mode, make, output, written in cases:
        outer = tool.fresh()
        write(os.path.join(outer, "victim"), b"secret\n")
        d = os.path.join(outer, "shared")
        os.mkdir(d)
        os.chmod(d, 0o777)
        if mode & 0o007 == 0:
            os.chown(d, 0, 65534)  # nobody's group may write it
        make(d)
        os.chmod(d, mode)
        before = snapshot(outer)
        path = "shared/" + output
        try:
            r = tool.run([tool.example, path], cwd=outer, timeout=10)
        except subprocess.TimeoutExpired:
            failures.append("%s: the run hung" % name)
            continue
        after = snapshot(outer)
        if written:
            ok = r.returncode == 1 and read(os.path.join(outer, written)) == tool.expected[()]
        else:
            ok = r.returncode == 0 and r.stdout == message(path, "could not be opened.") \
                and after == before
        if not ok:
            failures.append("%s: status %d, %r, %s" % (
                name, r.returncode, r.stdout, "files changed" if after != before else "files kept"))


def moved_away(tool, failures):
    """Another user's file in a sticky directory, moved into a directory of
    theirs right after the run opened it: the rule of the directory where
    the kernel found it still holds, and their file is never written."""
    need("strace")
    name = "another user's file, moved out of the sticky directory after the open"
    outer = tool.fresh()
    d, mine = os.path.join(outer, "shared"), os.path.join(outer, "mine")
    for path, mode in ((d, 0o1777), (mine, 0o777)):
        os.mkdir(path)
        os.chmod(path, mode)
    sh("sh", "-c", "echo planted > shared/out.bin", user=NOBODY, cwd=outer)
    target = os.path.join(d, "out.bin")
    # The run pauses half a second after its first open of the name; the
    # file moves meanwhile.
    mover = subprocess.Popen(as_user(NOBODY) + ["sh", "-c", "sleep 0.2; mv shared/out.bin mine/"],
                             cwd=outer)
    r = tool.run([tool.example, target], cwd=outer, timeout=20,
                 wrap=["strace", "-qq", "-o", "/dev/null", "-P", target,
                       "-e", "inject=openat:delay_exit=500000:when=1", "--"])
    mover.wait()
    moved = os.path.join(mine, "out.bin")
    if not os.path.exists(moved):
        raise Skip("the file could not be moved in time")
    if read(moved) != b"planted\n":
        failures.append("%s: their file was written (status %d)" % (name, r.returncode))
    elif r.returncode == 1 and read(target) != tool.expected[()]:
        failures.append("%s: status 1, but %s does not hold the EDID" % (name, target))


def user_namespace(tool, failures):
    """Run by nobody as root of a user namespace (unshare -U -r), where every
    owner it does not map shows as 65534: another user's file or FIFO in
    root's sticky directory is still refused, as open(2) there refuses it."""
    need("unshare")
    probe = sh("unshare", "-U", "-r", "true", user=NOBODY, check=False)
    if probe.returncode != 0:
        raise Skip(probe.stderr.decode(errors="replace").strip() or "unshare -U -r failed")
    for kind in ("regular file", "FIFO"):
        name = "in a user namespace: another user's %s in root's sticky directory" % kind
        outer = tool.fresh()
        d = os.path.join(outer, "shared")
        os.mkdir(d)
        os.chmod(d, 0o1777)
        target = os.path.join(d, "out.bin")
        if kind == "FIFO":
            os.mkfifo(target)
        else:
            write(target, b"theirs\n")
        os.chown(target, 12345, 12345)  # a user this machine does not name
        os.chmod(target, 0o666)
        before = snapshot(outer)
        try:
            r = tool.run([tool.example, "shared/out.bin"], cwd=outer, user=NOBODY, timeout=10,
                         wrap=["unshare", "-U", "-r"])
        except subprocess.TimeoutExpired:
            failures.append("%s: the run hung" % name)
            continue
        if r.returncode != 0 or r.stdout != message("shared/out.bin", "could not be opened.") \
                or snapshot(outer) != before:
            failures.append("%s: status %d, %r" % (name, r.returncode, r.stdout))


# Renames argv[1] to argv[2] and links it back, in a loop, until killed or
# for two minutes at most; says "moving" after the first round. While the
# name is taken (by the empty file an open with O_CREAT made there, until
# its maker removes it), it waits, so that the file is never lost. It reads
# the file all along, as a FIFO's reader would, and says "got N" for any
# bytes that came through a FIFO.
MOVER_C = r"""
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(120);
    struct stat st;
    const int reader = open(argv[1], O_RDONLY | O_NONBLOCK);
    if (reader < 0 || fstat(reader, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    char buf[4096];
    for (long i = 0;; ++i) {
        rename(argv[1], argv[2]);
        while (link(argv[2], argv[1]) != 0) {
        }
        unlink(argv[2]);
        if (i == 0) {
            puts("moving");
            fflush(stdout);
        }
        ssize_t n;
        while (S_ISFIFO(st.st_mode) && (n = read(reader, buf, sizeof buf)) > 0) {
            printf("got %zd\n", n);
            fflush(stdout);
        }
    }
}
"""
MOVING_RUNS = 300


def moving_name(tool, failures):
    """Root's own link to another user's file, or through a magic link to
    their FIFO, in a sticky directory, while that user keeps moving the
    name into a directory of theirs and linking it back: the file is judged
    at its name in the sticky directory, and never written, nor anything
    made in their directory, nor a byte sent into their FIFO."""
    cc = shutil.which("cc")
    if cc is None:
        print("a name that moves: skipped: no C compiler")
        return
    source, binary = os.path.join(tool.root, "move.c"), os.path.join(tool.root, "move")
    write(source, MOVER_C.encode())
    sh(cc, "-O2", "-o", binary, source)
    os.chmod(binary, 0o755)
    rows = (
        ("root's link to another user's file whose name moves", "echo planted > shared/theirs",
         "shared/theirs"),
        # Through /proc/self/cwd: a name that cannot be confirmed is not
        # taken for a pipe that has none.
        ("root's link through a magic link to another user's FIFO whose name moves",
         "mkfifo shared/theirs", "/proc/self/cwd/shared/theirs"),
    )
    for name, plant, target in rows:
        outer = tool.fresh()
        shared, mine = os.path.join(outer, "shared"), os.path.join(outer, "mine")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.mkdir(mine)
        os.chown(mine, 65534, 65534)
        sh("sh", "-c", plant, user=NOBODY, cwd=outer)
        os.chmod(os.path.join(shared, "theirs"), 0o666)
        os.symlink(target, os.path.join(outer, "out.bin"))
        loop = subprocess.Popen(as_user(NOBODY) + [binary, "shared/theirs", "mine/theirs"],
                                cwd=outer, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        written = lied = 0
        outcomes = {}
        try:
            if not (select.select([loop.stdout], [], [], 10)[0] and loop.stdout.readline()):
                loop.kill()
                print("%s: skipped: the loop did not start" % name)
                continue
            for _ in range(MOVING_RUNS):
                r = tool.run([tool.example, "out.bin"], cwd=outer, timeout=10)
                key = (r.returncode, r.stdout.decode(errors="replace").strip())
                outcomes[key] = outcomes.get(key, 0) + 1
                lied += r.returncode != 0 or r.stdout != message("out.bin", "could not be opened.")
        finally:
            loop.kill()
            said = loop.communicate()[0]
        written += said.count("got ")
        for d in (shared, mine):
            for f in os.listdir(d):
                path = os.path.join(d, f)
                st = os.lstat(path)
                if st.st_uid != 65534 or \
                        not (stat.S_ISFIFO(st.st_mode) or read(path) == b"planted\n"):
                    written += 1
        print("%s: %d runs: %s" % (name, MOVING_RUNS, outcomes))
        if written or lied:
            failures.append("%s: %d files written or made, or writes into the FIFO, %d runs not "
                            "refused: %s" % (name, written, lied, outcomes))


# Swaps argv[1] and argv[2] until killed, or for two minutes at most; says
# "swapping" after the first swap.
SWAPPER_C = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(120);
    for (long i = 0;; ++i) {
        if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], 2 /* RENAME_EXCHANGE */)) {
            perror("renameat2");
            return 1;
        }
        if (i == 0) {
            puts("swapping");
            fflush(stdout);
        }
    }
}
"""
SWAPPER_PY = r"""
import ctypes, os, platform, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
signal.alarm(120)
a, b = (os.fsencode(n) for n in sys.argv[1:3])
if hasattr(libc, "renameat2"):
    swap = lambda: libc.renameat2(-100, a, -100, b, 2)
elif platform.machine() == "x86_64":
    swap = lambda: libc.syscall(316, -100, a, -100, b, 2)
else:
    sys.exit("no renameat2 here")
first = True
while True:
    if swap() != 0:
        sys.exit(os.strerror(ctypes.get_errno()))
    if first:
        print("swapping", flush=True)
        first = False
"""


def swapper(tool):
    """The command that swaps two names in a loop: compiled where a C
    compiler is, which swaps faster, and Python's ctypes otherwise."""
    cc = shutil.which("cc")
    if cc is not None:
        source = os.path.join(tool.root, "swap.c")
        binary = os.path.join(tool.root, "swap")
        write(source, SWAPPER_C.encode())
        if sh(cc, "-O2", "-o", binary, source, check=False).returncode == 0:
            os.chmod(binary, 0o755)
            return [binary]
    return [others_python(), "-c", SWAPPER_PY]


def swap_race(tool, failures):
    """Another user's link (to a root file in a root directory) and a
    directory of theirs trade places in a sticky directory while root writes
    through the name: whatever each run saw, the link's target never changes,
    and the status tells what was done."""
    outer = tool.fresh()
    victim = os.path.join(outer, "victim")
    write(victim, b"secret\n")
    shared = os.path.join(outer, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    sh("ln", "-s", victim, "out.bin", user=NOBODY, cwd=shared)
    sh("mkdir", "dir", user=NOBODY, cwd=shared)

    def state():
        st = os.lstat(victim)
        return st.st_ino, st.st_mode, st.st_uid, read(victim)

    before = state()
    outcomes = {}
    replaced = lied = 0
    loop = subprocess.Popen(as_user(NOBODY) + swapper(tool) + ["out.bin", "dir"], cwd=shared,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said = select.select([loop.stdout], [], [], 10)[0] and loop.stdout.readline()
        if said != "swapping\n":
            loop.kill()
            raise Skip("cannot swap with renameat2(RENAME_EXCHANGE): %s"
                       % loop.communicate()[1].strip())
        deadline = time.monotonic() + SWAP_DEADLINE
        runs = 0
        while runs < SWAP_RUNS and time.monotonic() < deadline:
            # Another test run on this machine may put the sysctl back meanwhile.
            if not symlinks_protected():
                print("fs.protected_symlinks was changed meanwhile: stopped")
                break
            runs += 1
            try:
                r = tool.run([tool.example, "shared/out.bin"], cwd=outer, timeout=10)
            except subprocess.TimeoutExpired:
                failures.append("a link and a directory swapped in a loop: run %d hung" % runs)
                break
            if not symlinks_protected():
                runs -= 1
                continue
            key = (r.returncode, r.stdout.decode(errors="replace").strip())
            outcomes[key] = outcomes.get(key, 0) + 1
            if state() != before:
                replaced += 1
                os.unlink(victim)
                write(victim, b"secret\n")
                before = state()
            elif r.returncode == 0:
                lied += r.stdout not in (message("shared/out.bin", "could not be opened."),
                                         message("shared/out.bin", "could not be written."))
            else:
                # Written, then, somewhere root may write: in their directory.
                lied += bool(r.returncode != 1 or r.stdout or not holds(shared, tool.expected[()]))
    finally:
        if loop.poll() is None:
            loop.kill()
        loop.communicate()
    print("a link and a directory swapped in a loop: %d runs: %s" % (runs, outcomes))
    if replaced:
        failures.append("a link and a directory swapped in a loop: %d of %d runs replaced the "
                        "link's target" % (replaced, runs))
    if lied:
        failures.append("a link and a directory swapped in a loop: %d of %d runs ended with a "
                        "status or message that is not what was done: %s" % (lied, runs, outcomes))
    left = sorted(os.listdir(outer)), sorted(os.listdir(shared))
    if left != (["shared", "victim"], ["dir", "out.bin"]):
        failures.append("a link and a directory swapped in a loop: left behind %s" % (left,))


def symlinks_protected():
    with open("/proc/sys/fs/protected_symlinks") as f:
        return f.read().strip() == PROTECTIONS["protected_symlinks"]


def holds(d, data):
    """Whether a regular file below d holds data, as names move meanwhile."""
    for base, dirs, files in os.walk(d):
        for name in dirs + files:
            try:
                fd = os.open(os.path.join(base, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                if stat.S_ISREG(os.fstat(fd).st_mode) and os.read(fd, len(data) + 1) == data:
                    return True
            finally:
                os.close(fd)
    return False


def snapshot(d):
    """Every entry below d: its type, owner, mode and bytes or link text."""
    result = {}
    for base, dirs, files in os.walk(d):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                content = read(path)
            else:
                content = None
            result[os.path.relpath(path, d)] = (stat.S_IFMT(st.st_mode), st.st_uid,
                                                stat.S_IMODE(st.st_mode), content)
    return result


# ---------------------------------------------------------------------------
# What a file was


def identity(path):
    """Everything about a file that a write must not change, as the tools show it."""
    st = os.lstat(path)
    acl = sh("getfacl", "-cp", "--", path).stdout
    attrs = sh("getfattr", "-d", "-m", "-", "--absolute-names", "--", path).stdout
    attrs = b"\n".join(l for l in attrs.splitlines() if not l.startswith(b"# file:"))
    # Without lsattr, the rows that set a flag skip, and no other sets one.
    flags = (sh("lsattr", "--", path, check=False).stdout.split(b" ")[0]
             if shutil.which("lsattr") else None)
    return {"owner": st.st_uid, "group": st.st_gid, "mode": oct(st.st_mode), "links": st.st_nlink,
            "acl": acl, "attributes": attrs, "flags": flags}


def try_setup(*cmd):
    need(cmd[0])
    r = sh(*cmd, check=False)
    if r.returncode != 0:
        raise Skip("%s: %s" % (" ".join(cmd[:2]), r.stderr.decode().strip()))


REPLACED, IN_PLACE, REFUSED = "replaced", "in place", "refused"


def identity_table(tool, failures):
    need("getfacl", "setfacl", "getfattr", "setfattr")
    old = b"old bytes\n" * 10
    root = os.geteuid() == 0

    def acl_named_user(d, f):
        os.chmod(f, 0o640)
        try_setup("setfacl", "-m", "u:%s:rw" % NOBODY, f)

    def default_acl_over_plain_file(d, f):
        try_setup("setfacl", "-d", "-m", "u:%s:rwx" % NOBODY, d)
        try_setup("setfacl", "-b", f)

    def user_attribute(d, f):
        try_setup("setfattr", "-n", "user.edidtrim", "-v", "kept", f)

    def inode_flags(d, f):
        need("lsattr")
        try_setup("chattr", "+d", f)

    def directory_flag(d, f):
        need("lsattr")
        try_setup("chattr", "+d", d)  # new files there get it; this one has none

    def another_owner_setuid(d, f):
        if not root:
            raise Skip("not root: cannot give a file away")
        os.chown(f, pwd_uid(other_user()), os.getgid())
        os.chmod(f, 0o4755)

    def group_writable_of_another_user(d, f):
        if not root:
            raise Skip("not root: cannot give a file away")
        os.chmod(d, 0o777)
        os.chown(f, pwd_uid(other_user()), 65534)
        os.chmod(f, 0o664)

    def another_owner(d, f):
        if not root:
            raise Skip("not root: cannot give a file away")
        os.chown(f, pwd_uid(other_user()), 65534)
        os.chmod(f, 0o640)

    def two_links(d, f):
        os.link(f, os.path.join(d, "second.bin"))

    # Written in place, a file would lose what the kernel takes on a write:
    # its file capabilities, and its set-ID bits when the writer is not root.
    def capability_two_links(d, f):
        if not root:
            raise Skip("not root: cannot give a file capabilities")
        # CAP_NET_RAW, permitted and effective, as setcap writes it.
        os.setxattr(f, "security.capability", struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0))
        two_links(d, f)

    def own_setuid_two_links(d, f):
        if not root:
            raise Skip("not root: cannot hand the file to another user")
        os.chown(f, 65534, 65534)
        os.chmod(f, 0o4755)
        two_links(d, f)

    def others_setuid_two_links(d, f):
        if not root:
            raise Skip("not root: cannot give a file away")
        os.chown(f, pwd_uid(other_user()), 65534)
        os.chmod(f, 0o4775)
        two_links(d, f)

    def others_setgid_two_links(d, f):
        if not root:
            raise Skip("not root: cannot give a file away")
        os.chmod(f, 0o2666)  # root's group, which nobody is not in
        two_links(d, f)

    def trusted_attribute(d, f):
        if not root:
            raise Skip("not root: cannot set a trusted.* attribute")
        try_setup("setfattr", "-n", "trusted.edidtrim", "-v", "kept", f)

    def user_namespace(d, f):
        another_owner(d, f)
        os.chmod(f, 0o666)  # its root has no rights over a file it does not map
        if sh("unshare", "-U", "true", check=False).returncode != 0:
            raise Skip("no user namespace to be had")

    def acl_and_attribute(d, f, user):
        os.chmod(f, 0o640)
        try_setup("setfacl", "-m", "u:%s:rw" % user, f)
        try_setup("setfattr", "-n", "user.edidtrim", "-v", "kept", f)

    def another_owner_acl_and_attribute(d, f):
        another_owner(d, f)
        acl_and_attribute(d, f, NOBODY)

    # Its root is the caller and no one else, whom the ACL may name.
    def root_of_user_namespace(d, f):
        r = sh("unshare", "-U", "-r", "true", check=False)
        if r.returncode != 0:
            raise Skip("no user namespace to be had: %s" % r.stderr.decode().strip())
        import pwd
        acl_and_attribute(d, f, pwd.getpwuid(os.geteuid()).pw_name)

    no_sys_admin = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"]
    # name, setup, user that runs the tool, command it runs under, strace
    # rules, and how the file is written: replaced by a new inode, in place,
    # or not at all (refused as it is)
    cases = [
        ("ACL with a named user and a narrower group", acl_named_user, None, [], (), REPLACED),
        ("directory default ACL over a plain file", default_acl_over_plain_file, None, [], (),
         REPLACED),
        ("user.* attribute", user_attribute, None, [], (), REPLACED),
        # A replacement would start without it.
        ("chattr flag", inode_flags, None, [], (), IN_PLACE),
        ("chattr flag that the directory passes on, not on the file", directory_flag, None, [],
         (), IN_PLACE),
        ("another user's set-user-ID file, as root", another_owner_setuid, None, [], (),
         REPLACED),
        ("another user's group-writable file, as a user of the group",
         group_writable_of_another_user, NOBODY, [], (), IN_PLACE),
        ("root whose fchown is refused", another_owner, None, [],
         ("inject=fchown:error=EPERM",), IN_PLACE),
        ("file with two hard links", two_links, None, [], (), IN_PLACE),
        ("file capability, to be written in place", capability_two_links, None, [], (),
         REFUSED),
        ("own set-user-ID file, to be written in place by its owner", own_setuid_two_links,
         NOBODY, [], (), REFUSED),
        ("another user's set-user-ID file, in place by a user of its group",
         others_setuid_two_links, NOBODY, [], (), REFUSED),
        ("set-group-ID file without group execute, in place by a user outside its group",
         others_setgid_two_links, NOBODY, [], (), REFUSED),
        ("trusted.* attribute, as root", trusted_attribute, None, [], (), REPLACED),
        # Root of a container: no CAP_SYS_ADMIN, or a user namespace of its own.
        ("another user's file with an ACL and a user.* attribute, as root without "
         "CAP_SYS_ADMIN", another_owner_acl_and_attribute, None, no_sys_admin, (), REPLACED),
        ("own file with an ACL and a user.* attribute, as root of a user namespace",
         root_of_user_namespace, None, ["unshare", "-U", "-r"], (), REPLACED),
        # Unmapped there, the file's owner and the tool itself both show as the
        # overflow id; an owner it cannot name cannot be given to a new inode.
        ("another user's file, from a user namespace that does not map it", user_namespace,
         None, ["unshare", "-U"], (), IN_PLACE),
    ]
    ran = 0
    for name, setup, user, wrap, strace, how in cases:
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        write(f, old)
        try:
            setup(d, f)
            before = identity(f)
            inode = os.stat(f).st_ino
            entries = sorted(os.listdir(d))
            r = tool.run(["--to-dvi", tool.example, "out.bin"], cwd=d, user=user, strace=strace,
                         wrap=wrap)
        except Skip as e:
            print("%s: skipped: %s" % (name, e))
            continue
        ran += 1
        after = identity(f)
        changed = [k for k in before if before[k] != after[k]]
        if how == REFUSED:
            ok = r.returncode == 0 and r.stdout == message("out.bin", "could not be opened.") \
                and read(f) == old
        else:
            ok = r.returncode == 1 and not r.stdout and read(f) == tool.expected[("--to-dvi",)]
        if not ok:
            failures.append("%s: status %d, %r" % (name, r.returncode, r.stdout))
        if (os.stat(f).st_ino != inode) != (how == REPLACED):
            failures.append("%s: %s" % (name, "written in place" if how == REPLACED
                                        else "replaced by a new inode"))
        if sorted(os.listdir(d)) != entries:
            failures.append("%s: left %s" % (name, sorted(os.listdir(d))))
        if changed:
            failures.append("%s: changed %s: %s -> %s" % (
                name, ", ".join(changed), [before[k] for k in changed], [after[k] for k in changed]))
        second = os.path.join(d, "second.bin")
        if os.path.exists(second) and read(second) != read(f):
            failures.append("%s: the other link lost the new bytes" % name)

    # A new file, beside one that open(O_CREAT, 0666) made under the same
    # umask in the same directory.
    for name, umask, default_acl in [("new file, umask 027", 0o027, False),
                                     ("new file under a default ACL", 0o022, True)]:
        d = tool.fresh()
        try:
            if default_acl:
                try_setup("setfacl", "-d", "-m", "u:%s:rw,g::r,o::-" % NOBODY, d)
        except Skip as e:
            print("%s: skipped: %s" % (name, e))
            continue
        ran += 1
        previous = os.umask(umask)
        try:
            os.close(os.open(os.path.join(d, "by-open.bin"), os.O_WRONLY | os.O_CREAT, 0o666))
            r = tool.run([tool.example, "new.bin"], cwd=d)
        finally:
            os.umask(previous)
        if r.returncode != 1:
            failures.append("%s: status %d, %r" % (name, r.returncode, r.stdout))
            continue
        a = identity(os.path.join(d, "by-open.bin"))
        b = identity(os.path.join(d, "new.bin"))
        a["acl"] = a["acl"].replace(b"by-open.bin", b"new.bin")
        if a != b:
            failures.append("%s: %s, where open(2) gives %s" % (name, b, a))

    # A replacement drops what a write by the same caller drops, as a write
    # through open(2) to a copy beside it shows: file capabilities always,
    # set-ID bits where the caller lacks CAP_FSETID.
    # (Only root may give the new file a capability at all.)
    for name, user in [("set-user-ID file with a capability, replaced by root", None),
                       ("own set-user-ID file, replaced by its owner", NOBODY)]:
        if not root:
            print("%s: skipped: not root" % name)
            continue
        ran += 1
        d = tool.fresh()
        for f in ("by-open.bin", "out.bin"):
            path = os.path.join(d, f)
            write(path, old)
            if user:
                os.chown(path, 65534, 65534)
            os.chmod(path, 0o4755)
            if not user:
                os.setxattr(path, "security.capability",
                            struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0))
        if user:
            os.chown(d, 65534, 65534)
        inode = os.stat(os.path.join(d, "out.bin")).st_ino
        sh("sh", "-c", 'cat "$0" > by-open.bin', tool.example, user=user, cwd=d)
        r = tool.run([tool.example, "out.bin"], cwd=d, user=user)
        a = identity(os.path.join(d, "by-open.bin"))
        b = identity(os.path.join(d, "out.bin"))
        if r.returncode != 1 or os.stat(os.path.join(d, "out.bin")).st_ino == inode:
            failures.append("%s: status %d, %r, %s" % (
                name, r.returncode, r.stdout,
                "same inode" if os.stat(os.path.join(d, "out.bin")).st_ino == inode else ""))
        elif a != b:
            failures.append("%s: %s, where a write through open(2) gives %s" % (name, b, a))
    if ran == 0:
        raise Skip("no case could be set up here")


def pwd_uid(name):
    import pwd
    return pwd.getpwnam(name).pw_uid


# ---------------------------------------------------------------------------
# Two writers, one file


def concurrency(tool, failures):
    def two_links(d, f):
        os.link(f, os.path.join(d, "second.bin"))
        return None

    def read_only_directory(d, f):
        if os.geteuid() != 0:
            raise Skip("not root: cannot hand the file to another user")
        os.chown(f, 65534, 65534)
        os.chmod(d, 0o555)
        return NOBODY

    # Both keep the file from being replaced: it is written in place.
    ran = 0
    for name, setup in [("two hard links", two_links),
                        ("read-only directory", read_only_directory)]:
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        write(f, b"old" * 100)
        try:
            user = setup(d, f)
            tool.run([tool.example, "/dev/null"], cwd=d, user=user)
        except Skip as e:
            print("%s: skipped: %s" % (name, e))
            continue
        ran += 1
        outputs = set(tool.expected.values())
        mixed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for _ in range(CONCURRENT_ROUNDS):
                runs = [pool.submit(tool.run, form + [tool.example, "out.bin"], d, user)
                        for form in ([], ["--to-dvi"])]
                statuses = [r.result().returncode for r in runs]
                if statuses != [1, 1] or read(f) not in outputs:
                    mixed += 1
        if mixed:
            failures.append("%s: %d of %d rounds left something other than one whole output"
                            % (name, mixed, CONCURRENT_ROUNDS))
    if ran == 0:
        raise Skip("no case could be set up here")


def append_cut_back(tool, failures):
    """An append through the tool's own descriptor (>> onto /dev/stdout) that
    a file size limit stops part of the way is cut back to the old length
    only while nothing follows it: the tool is stopped as its write fails,
    another writer appends (or not), and the tool goes on."""
    need("strace", "prlimit")
    old = b"old bytes\n" * 38
    new = tool.expected[("--to-dvi",)]
    partial = 100  # of the new bytes that fit under the limit
    theirs = b"another writer's line\n"
    # name, what the other writer appends, the message, the file after
    cases = [("nobody else appended", b"", "could not be written.", old),
             ("another writer appended meanwhile", theirs,
              "could not be written and may be damaged.", old + new[:partial] + theirs)]
    for name, appended, said, after in cases:
        name = "a failed append, " + name
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        write(f, old)
        log = os.path.join(d, "..", os.path.basename(d) + ".trace")
        # The first write is cut short by the limit, the second fails with
        # EFBIG and stops the tool as it returns.
        cmd = ["sh", "-c", 'exec "$@" >> out.bin', "sh", "strace", "-qq", "-o", log,
               "-e", "trace=pwritev", "-e", "inject=pwritev:signal=STOP:when=2", "--",
               "prlimit", "--fsize=%d:" % (len(old) + partial),
               tool.binary, "--to-dvi", tool.example, "/dev/stdout"]
        p = subprocess.Popen(cmd, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=traced_env())
        deadline = time.monotonic() + 20
        while p.poll() is None and time.monotonic() < deadline and not (
                os.path.exists(log) and b"--- stopped by SIGSTOP ---" in read(log)):
            time.sleep(0.05)
        stopped = p.poll() is None and children(p.pid)
        if stopped:
            fd = os.open(f, os.O_WRONLY | os.O_APPEND)
            os.write(fd, appended)
            os.close(fd)
            for child in children(p.pid):
                os.kill(child, signal.SIGCONT)
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        if not stopped or p.returncode != 0 or out or err != message("/dev/stdout", said) or \
                read(f) != after or os.listdir(d) != ["out.bin"]:
            failures.append("%s: %s, status %d, %r, %d bytes where %d were expected, %s" % (
                name, "stopped" if stopped else "never stopped", p.returncode, out + err,
                len(read(f)), len(after), sorted(os.listdir(d))))


def reader_lock(tool, failures):
    """A user who may only read a file that has to be written in place holds
    a read lock on it: the run waits for it a few seconds at most, and its
    status says whether it wrote."""
    old = b"old" * 100

    def two_links(d, f):
        os.link(f, os.path.join(d, "second.bin"))
        return None, NOBODY

    def read_only_directory(d, f):
        os.chown(f, 65534, 65534)
        os.chmod(d, 0o555)
        return NOBODY, other_user()

    def own_file(d, f):
        os.chown(f, 65534, 65534)
        return None, NOBODY

    # name, setup (which gives the user who runs the tool and the reader),
    # after how many seconds the reader lets the lock go (None: not before
    # the run ends), and whether it is a lease, which the kernel would keep
    # for its lease-break time (45 s) before an open for writing goes on
    cases = [("two hard links, held", two_links, None, "lock"),
             ("two hard links, let go within the wait", two_links, 1, "lock"),
             ("read-only directory, held", read_only_directory, None, "lock"),
             ("read-only directory, let go within the wait", read_only_directory, 1, "lock"),
             ("lease of the file's owner, held", own_file, None, "lease")]
    for name, setup, release, kind in cases:
        name = "another user's read lock, " + name
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        write(f, old)
        try:
            if os.geteuid() != 0:
                raise Skip("not root: cannot act as another user")
            runner, reader = setup(d, f)
        except Skip as e:
            print("%s: skipped: %s" % (name, e))
            continue
        inode = os.stat(f).st_ino
        cmd = [tool.binary, tool.example, "out.bin"]
        with Holder(reader, f, kind) as holder:
            start = time.monotonic()
            p = subprocess.Popen(cmd if runner is None else as_user(runner) + cmd, cwd=d,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                if release is not None:
                    time.sleep(release)
                    holder.tell("release")
                out = p.communicate(timeout=LOCK_WAIT_LIMIT + 4 - (time.monotonic() - start))[0]
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                failures.append("%s: still waiting after %d s" % (name, LOCK_WAIT_LIMIT + 4))
                continue
            took = time.monotonic() - start
        if release is None:
            ok = p.returncode == 0 and out == message("out.bin", "could not be written.") \
                and read(f) == old
        else:
            ok = p.returncode == 1 and not out and read(f) == tool.expected[()]
        if not ok or took >= LOCK_WAIT_LIMIT or os.stat(f).st_ino != inode:
            failures.append("%s: status %d, %r after %.1f s, %s" % (
                name, p.returncode, out, took,
                "same inode" if os.stat(f).st_ino == inode else "a new inode"))


# ---------------------------------------------------------------------------
# Signals


WRITES = "write,writev,pwrite64,pwritev,pwritev2"


def output_write(tool, args, setup):
    """The call that first writes the output's bytes in a run on a directory
    that setup(d) prepared, and its count among the calls of its name: a rule
    that fails it holds whether the bytes go out by write(2), writev(2) or
    pwritev(2), and spares the write of a message."""
    d = tool.fresh()
    setup(d)
    log = os.path.join(d, "..", os.path.basename(d) + ".trace")
    subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=" + WRITES, "--", tool.binary] + args,
                   cwd=d, capture_output=True, env=traced_env())
    calls = {}
    for line in open(log):
        name, paren, rest = line.partition("(")
        if not paren:
            continue
        calls[name] = calls.get(name, 0) + 1
        if int(rest.split(",")[0]) > 2:
            return "%s:when=%d" % (name, calls[name])
    raise Skip("no write of the output seen under strace")


def signals(tool, failures):
    need("strace")
    old = b"old bytes\n" * 10

    def setup(d, linked):
        write(os.path.join(d, "out.bin"), old)
        if linked:
            os.link(os.path.join(d, "out.bin"), os.path.join(d, "second.bin"))

    args = ["--to-dvi", tool.example, "out.bin"]
    # {write} stands for the call that writes the output's bytes, for a file
    # replaced and one written in place.
    writes = {linked: output_write(tool, args, lambda d: setup(d, linked))
              for linked in (False, True)}
    # name, second link (written in place), strace rule, whether the write succeeds
    cases = [
        ("replaced, SIGTERM as the write fails", False,
         "inject={write}:error=EIO:signal=TERM", False),
        ("replaced, SIGTERM before the sync", False, "inject=fsync:signal=TERM:when=1", True),
        ("in place, SIGTERM as the write fails", True,
         "inject={write}:error=EIO:signal=TERM", False),
        ("in place, SIGTERM before the sync", True, "inject=fsync:signal=TERM:when=1", True),
        ("SIGHUP as the write fails for want of space", False,
         "inject={write}:error=ENOSPC:signal=HUP", False),
    ]
    for name, linked, rule, succeeds in cases:
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        setup(d, linked)
        r = tool.run(args, cwd=d, strace=(rule.format(write=writes[linked]),))
        if succeeds:
            ok = r.returncode == 1 and not r.stdout and read(f) == tool.expected[("--to-dvi",)]
        else:
            ok = r.returncode == 0 and r.stdout == message("out.bin", "could not be written.") \
                and read(f) == old
        if not ok:
            failures.append("%s: status %d, %r" % (name, r.returncode, r.stdout))


def lock_waits(tool, failures):
    """While a run waits for another writer's lock, nothing has changed: a
    signal still ends it, with the file as it was."""
    old = b"old bytes\n" * 10
    cases = [("in place from the start", None, ())]
    if os.geteuid() == 0 and shutil.which("strace"):
        # A temporary file was made and removed again before the wait.
        cases.append(("in place after the replacement was given up", other_user(),
                      ("inject=fchown:error=EPERM",)))
    if shutil.which("strace"):
        # A file, locked by another writer, appeared at a new file's name
        # while the tool was making it.
        cases.append(("in place after a file appeared at a new name", "appears",
                      ("inject=linkat:delay_enter=1000000:when=1",)))
    for name, owner, strace in cases:
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        cmd = [tool.binary, tool.example, "out.bin"]
        if strace:
            cmd = ["strace", "-qq", "-o", "/dev/null", "-e", strace[0], "--"] + cmd
        p = None
        if owner == "appears":
            p = subprocess.Popen(cmd, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=traced_env())
            time.sleep(0.3)
        write(f, old)
        if owner in (None, "appears"):
            os.link(f, os.path.join(d, "second.bin"))
        else:
            os.chown(f, pwd_uid(owner), 65534)
        fd = os.open(f, os.O_RDWR)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
            if p is None:
                p = subprocess.Popen(cmd, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=traced_env())
            time.sleep(0.5 if owner != "appears" else 1.2)
            waiting = p.poll() is None
            for child in children(p.pid) if strace else [p.pid]:
                os.kill(child, signal.SIGTERM)
            try:
                p.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                for child in children(p.pid) if strace else []:
                    os.kill(child, signal.SIGKILL)
                p.kill()
                p.communicate()
                failures.append("%s: SIGTERM did not end the wait" % name)
                continue
        finally:
            os.close(fd)
        links = ["second.bin"] if owner in (None, "appears") else []
        if not waiting or p.returncode != -signal.SIGTERM or read(f) != old or \
                sorted(os.listdir(d)) != sorted(["out.bin"] + links):
            failures.append("%s: waited %s, status %d, %s" % (
                name, waiting, p.returncode, sorted(os.listdir(d))))


def fifo_during_wait(tool, failures):
    """A reader who holds a lock on a file to be written in place puts a
    FIFO at its name and lets the lock go: the run writes the file it
    opened, or nothing, and never waits in an open of the FIFO, so that
    SIGTERM still ends it."""
    name = "a FIFO put at the name during the wait for a lock"
    if os.geteuid() != 0:
        print("%s: skipped: not root: cannot act as another user" % name)
        return
    old = b"old bytes\n" * 10
    d = tool.fresh()
    os.chown(d, 65534, 65534)  # the reader may rename there
    f = os.path.join(d, "out.bin")
    kept = os.path.join(d, "second.bin")
    write(f, old)
    os.link(f, kept)
    inode = os.stat(f).st_ino
    with Holder(NOBODY, f) as holder:
        p = subprocess.Popen([tool.binary, tool.example, "out.bin"], cwd=d,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(0.5)
            waiting = p.poll() is None
            holder.tell("fifo")
            holder.tell("release")
            time.sleep(0.5)
            p.send_signal(signal.SIGTERM)
            out = p.communicate(timeout=5)[0]
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            failures.append("%s: SIGTERM did not end the run" % name)
            return
    bytes_now = read(kept)
    if p.returncode == 1:
        ok = not out and bytes_now == tool.expected[()]
    elif p.returncode == -signal.SIGTERM:
        ok = bytes_now == old
    else:
        ok = p.returncode == 0 and bytes_now == old and out in (
            message("out.bin", "could not be opened."), message("out.bin", "could not be written."))
    left = sorted(os.listdir(d))
    if not waiting or not ok or os.stat(kept).st_ino != inode or \
            not stat.S_ISFIFO(os.lstat(f).st_mode) or left != ["out.bin", "second.bin"]:
        failures.append("%s: waited %s, status %d, %r, the file %s, %s" % (
            name, waiting, p.returncode, out,
            "old" if bytes_now == old else "new" if bytes_now == tool.expected[()] else "torn",
            left))


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


TABLES = {"protections": protections, "identity": identity_table,
          "concurrency": lambda tool, failures: (concurrency(tool, failures),
                                                 append_cut_back(tool, failures),
                                                 reader_lock(tool, failures)),
          "signals": lambda tool, failures: (signals(tool, failures), lock_waits(tool, failures),
                                             fifo_during_wait(tool, failures))}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in TABLES:
        print(__doc__)
        return 2
    binary_src, example, table = sys.argv[1:]
    root = tempfile.mkdtemp(prefix="edidtrim-write.")
    os.chmod(root, 0o755)
    failures = []
    try:
        # Copies any user may run and read, wherever the build tree lives.
        binary = os.path.join(root, "edidtrim")
        shutil.copy(binary_src, binary)
        os.chmod(binary, 0o755)
        edid = os.path.join(root, "in.bin")
        shutil.copy(example, edid)
        os.chmod(edid, 0o644)
        TABLES[table](Tool(binary, edid, root), failures)
    except Skip as e:
        print("skipped: %s" % e)
        return SKIP
    finally:
        if shutil.which("chattr"):
            subprocess.run(["chattr", "-R", "-a", "-i", root], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    print("%s: %s" % (table, "%d failures" % len(failures) if failures else "all held"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
