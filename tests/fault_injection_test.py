#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails every system call of the read and write paths in turn, and checks
that no failure costs a file.

Each scenario is first run once under strace to learn the calls it makes from
the moment it looks at its input. Then each occurrence of each of those calls
is failed with a handful of errnos, one run each, and afterwards:

- status 0 printed exactly one ERROR line, and the output holds its old
  bytes (or is still absent);
- status 1 printed nothing, and the output holds the new bytes;
- no stray file is left beside it;
- a new output's mode is 0666 less the umask, and an output that had an ACL
  and an attribute still has them;
- the input is unchanged, unless it is the output and the status is 1.

Where a failure made the tool fall back to writing in place, every later call
of that run is failed as well, as a second failure. Each call is also failed
from its occurrence on, every time (a file system that keeps failing), and
named sequences fail the steps after a replacement went in (SECOND_FAILURES).
A name that may stay beside the output must be said: status and message are
then those of the output, and the message names the one stray file allowed.
On the paths that replace the output, each call is also answered with
SIGKILL: the output must then hold the old bytes or the complete new ones.

Usage: fault_injection_test.py EDIDTRIM EXAMPLE_EDID
Exits 77 (skipped) when strace is missing or cannot trace.
"""

import concurrent.futures
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading

SKIP = 77

# The errnos tried for each call; others get the default set.
ERRNOS = {
    "openat": ["EACCES", "EPERM", "EROFS", "ENOENT", "EEXIST", "ENOSPC", "EMFILE", "EINTR", "EIO"],
    "write": ["ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR"],
    "writev": ["ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR"],
    "pwrite64": ["ENOSPC", "EIO", "EINTR"],
    "pwritev": ["ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR"],
    "readv": ["EIO", "EINTR"],
    "read": ["EIO", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "renameat": ["EXDEV", "EBUSY", "EPERM", "EACCES", "EIO", "ENOSPC", "EINTR"],
    "renameat2": ["EEXIST", "EINVAL", "EXDEV", "EPERM", "EACCES", "EIO", "ENOSPC", "EINTR"],
    "linkat": ["EEXIST", "EPERM", "EIO", "ENOSPC", "ENOENT"],
    "fchown": ["EPERM", "EIO", "EINTR"],
    "fchmod": ["EPERM", "EOPNOTSUPP", "EIO", "EINTR"],
    "flistxattr": ["EOPNOTSUPP", "ERANGE", "EIO", "ENOMEM"],
    "fgetxattr": ["ENODATA", "EACCES", "ERANGE", "EIO"],
    "fsetxattr": ["EPERM", "EOPNOTSUPP", "ENOSPC", "EDQUOT", "EIO"],
    "fremovexattr": ["EPERM", "EIO"],
    "ioctl": ["ENOTTY", "EOPNOTSUPP", "EPERM", "EIO"],
    "fcntl": ["ENOLCK", "EINTR", "EMFILE"],
    "fsync": ["EIO", "EINVAL", "ENOSPC", "EINTR"],
    "close": ["EIO", "EINTR"],
    "fallocate": ["EOPNOTSUPP", "ENOSPC", "EIO"],
    "ftruncate": ["EIO", "EPERM", "EINTR"],
    "unlinkat": ["EIO", "EBUSY"],
    "newfstatat": ["EIO", "EACCES", "ENOMEM", "ENOENT"],
    "statx": ["EIO", "EACCES", "ENOMEM"],
    "fstat": ["EIO", "ENOMEM"],
}
DEFAULT_ERRNOS = ["EIO", "ENOMEM", "EPERM"]
# Every run's umask, so that runs as nobody can read what the test made, and
# what a new output's mode must be.
UMASK = 0o022
NEW_FILE_MODE = 0o666 & ~UMASK
# Failures that must never lead to writing in place.
STORAGE_TROUBLE = {"EIO", "ENOSPC", "EDQUOT", "EMFILE", "ENFILE", "ENOMEM"}
# Ending the process is not a failure the tool could see.
NOT_INJECTED = {"exit_group", "exit"}
# What a C library may call for stat(2) and fstat(2). Where they fail from
# some call on (the first errno of the list: trouble, not the kernel's
# refusal of a name), the tool cannot tell whether the output is its
# standard output, and its message may go to standard error instead.
STAT_CALLS = {"newfstatat", "fstatat64", "fstat", "fstat64", "stat", "stat64", "lstat", "statx"}
# Calls that cannot fail as the tool makes them: an errno injected there
# stands for a system that does not exist (a umask "failing" with EIO hands
# back -5 as the old mask, and the new file gets mode 4). A SIGKILL can still
# come at any of them.
# - umask, getpid and the get*id calls have no error return at all;
# - brk reports a refusal by returning the old break, never an errno;
# - rt_sigaction and rt_sigprocmask fail only for a bad signal number, a bad
#   "how" or a bad pointer (EINVAL, EFAULT), and so do clock_gettime and
#   gettimeofday for a bad clock or pointer;
# - prlimit64 on the calling process without a new limit only reads it.
CANNOT_FAIL = {"umask", "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid",
               "getegid", "brk", "rt_sigaction", "rt_sigprocmask", "clock_gettime",
               "gettimeofday"}


def can_fail(name, args):
    if name == "prlimit64":
        return not re.match(r"0, [A-Z_]+, NULL,", args)
    return name not in CANNOT_FAIL

# An ACL with a named user (nobody, rw-) and a mask, as the kernel stores it,
# and a user attribute.
ATTRIBUTES = {
    "system.posix_acl_access": struct.pack("<I" + "HHI" * 5, 2, 0x01, 6, 0xFFFFFFFF,
                                           0x02, 6, 65534, 0x04, 4, 0xFFFFFFFF,
                                           0x10, 6, 0xFFFFFFFF, 0x20, 0, 0xFFFFFFFF),
    "user.edidtrim": b"kept",
}

LINE = re.compile(r"^([a-z0-9_]+)\((.*)$")
# What the tool says when a name beside the output may still hold a file.
LEFTOVER = re.compile(r'^ERROR: Output file "[^"]*" (was written|could not be written), but a '
                      r'temporary file may stay beside it: "([^"/]+)"$')

# Second failures after the new file went in, as (label, rules); {n} is the
# occurrence of the scenario's first RENAME_EXCHANGE among renameat2 calls,
# {s} that of the first stat that follows it, {u} of the first unlinkat, {t}
# that of the openat that makes an unnamed file. A row whose calls the
# scenario does not make is left out.
SECOND_FAILURES = [
    # without unnamed files or renameat2's flags (NFS), the new file is
    # linked to its name; the temporary name's removal then fails
    ("NFS: the temporary name's removal fails",
     ["openat:error=EOPNOTSUPP:when={t}", "renameat2:error=EINVAL:when=1+",
      "unlinkat:error=EIO:when=1+"]),
    # the old file's removal fails both times
    ("the old file's removal fails twice", ["unlinkat:error=EIO:when={u}+"]),
    # the check's stat fails both times
    ("the check's stat fails twice", ["newfstatat:error=EIO:when={s}+"]),
    # the check sees no file twice, then the swap back is tried and fails
    ("the check sees none twice, the swap back fails",
     ["newfstatat:error=ENOENT:when={s}+", "renameat2:error=EIO:when={n2}+"]),
]

# What a file system or a chroot may lack, after which the output must still
# be written, by another way: no /proc and no privilege to name an unnamed
# file (a named temporary file instead, but not where that name could never
# go again), no attributes at all (in place). As (label, rules, scenarios
# where it fails cleanly instead).
WRITTEN_ANYWAY = [
    ("no /proc: neither link names the new file", ["linkat:error=ENOENT:when=1+"],
     {"append-only-directory"}),
    ("a file system without attributes", ["flistxattr:error=EOPNOTSUPP:when=1+"], set()),
]


class Scenario:
    def __init__(self, name, args, files, output, inputs, stdin=None, mode=None, replaces=True,
                 attributes=None):
        self.name = name
        self.args = args  # relative to the scenario's directory
        self.files = files  # path -> bytes, made before each run
        self.output = output  # the file whose bytes are judged
        self.inputs = inputs  # files that must keep their bytes
        self.stdin = stdin
        # None, "nobody" (read-only directory), "sticky", "bind", or the shell's
        # redirection of standard output to the output: ">>" or "1<>"
        self.mode = mode
        # Written through the tool's own descriptor, with messages on standard error.
        self.own = mode in (">>", "1<>")
        # The output goes through a temporary file; where it does not, the
        # scenario's own fall-back makes every injection a second failure.
        self.replaces = replaces
        # Extended attributes of the output (its ACL among them), which it
        # must keep whatever happens.
        self.attributes = attributes or {}


class Runner:
    def __init__(self, binary, root):
        self.binary = binary
        self.root = root
        self.counter = 0
        self.failures = []
        self.runs = 0
        self.fallbacks = 0
        self.lock = threading.Lock()

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def fresh_dir(self, scenario):
        d = os.path.join(self.root, "run%06d" % self.next_number())
        os.mkdir(d)
        os.chmod(d, 0o755)
        for rel, data in scenario.files.items():
            path = os.path.join(d, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        for name, value in scenario.attributes.items():
            os.setxattr(os.path.join(d, scenario.output), name, value)
        if scenario.mode == "nobody":
            ro = os.path.join(d, "ro")
            if os.geteuid() == 0:
                os.chown(os.path.join(ro, "out.bin"), 65534, 65534)
            os.chmod(ro, 0o555)
        elif scenario.mode == "sticky":
            # Root's file, which nobody may write but not rename over.
            os.chmod(os.path.join(d, "sticky", "out.bin"), 0o666)
            os.chmod(os.path.join(d, "sticky"), 0o1777)
        elif scenario.mode == "append-only":
            # A name made there stays: the new file must not get one before it is whole.
            os.mkdir(os.path.join(d, "ao"))
            subprocess.run(["chattr", "+a", os.path.join(d, "ao")], check=True,
                           capture_output=True)
        return d

    def remove(self, d):
        if shutil.which("chattr"):  # else no append-only row ran
            subprocess.run(["chattr", "-R", "-a", d], capture_output=True)
        shutil.rmtree(d, ignore_errors=True)

    def command(self, scenario, d, strace_args):
        trace = ["strace", "-qq"] + strace_args
        if scenario.mode in ("nobody", "sticky") and os.geteuid() == 0:
            trace += ["-u", "nobody"]
        trace += ["--", self.binary] + scenario.args
        if scenario.own:
            script = 'exec "$@" %s %s' % (scenario.mode, scenario.output)
            return ["sh", "-c", script, "sh"] + trace
        if scenario.mode == "bind":
            # A private mount namespace: the bind mount ends with the run.
            script = 'mount --bind backing.bin out.bin && exec "$@"'
            return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] + trace
        return trace

    def run(self, scenario, strace_args, log):
        d = self.fresh_dir(scenario)
        cmd = self.command(scenario, d, ["-o", log] + strace_args)
        p = subprocess.run(cmd, cwd=d, input=scenario.stdin, capture_output=True, timeout=60)
        return d, p

    def snapshot(self, d):
        result = {}
        for base, _, files in os.walk(d):
            for name in files:
                path = os.path.join(base, name)
                with open(path, "rb") as f:
                    result[os.path.relpath(path, d)] = f.read()
        return result


def read_calls(log):
    """The calls of a strace log, in order, with their argument text."""
    calls = []
    with open(log, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if m:
                calls.append((m.group(1), m.group(2)))
    return calls


def numbered(calls):
    """Each call with its occurrence number among calls of the same name (from 1)."""
    seen = {}
    out = []
    for name, args in calls:
        seen[name] = seen.get(name, 0) + 1
        out.append((name, seen[name], args))
    return out


def window(calls, marker):
    """The calls from the first that names the marker on."""
    nums = numbered(calls)
    for i, (name, _, args) in enumerate(nums):
        if name != "execve" and '"%s"' % marker in args:
            return [c for c in nums[i:] if c[0] not in NOT_INJECTED]
    raise RuntimeError("the trace never names %s" % marker)


def check(runner, scenario, label, d, p, expected, old, killed=False, persistent=False,
          written=False, apart=False):
    with runner.lock:
        runner.runs += 1
    problems = []
    if written and p.returncode != 1:
        problems.append("not written: status %d" % p.returncode)
    output = os.path.join(d, scenario.output)
    if old is None and os.path.exists(output):
        mode = stat.S_IMODE(os.stat(output).st_mode)
        if mode != NEW_FILE_MODE:
            problems.append("new output has mode %04o, expected %04o" % (mode, NEW_FILE_MODE))
            os.chmod(output, 0o600)  # and still compare its bytes
    if scenario.attributes and os.path.exists(output):
        kept = {name: os.getxattr(output, name) for name in os.listxattr(output)}
        if kept != scenario.attributes:
            problems.append("output's attributes are now %r" % kept)
    after = runner.snapshot(d)
    # Where the tool cannot tell, a message goes to one or the other, never both.
    if apart and not scenario.own and p.stdout and p.stderr:
        problems.append("messages on both: %r, %r" % (p.stdout[:200], p.stderr[:200]))
    stream = p.stderr if scenario.own or (apart and not p.stdout) else p.stdout
    out = stream.decode(errors="replace")
    said = LEFTOVER.match(out.rstrip("\n"))
    if p.stderr and not killed and not scenario.own and not apart:
        problems.append("standard error: %r" % p.stderr[:200])
    if killed:
        if p.returncode not in (-9, 0, 1):
            problems.append("status %d" % p.returncode)
    damaged = persistent and p.returncode == 0 and out.endswith(
        "could not be written and may be damaged.\n")
    if killed or damaged:
        pass
    elif p.returncode == 0:
        lines = out.splitlines()
        if len(lines) != 1 or not lines[0].startswith("ERROR: ") or "may be damaged" in out:
            problems.append("status 0 with output %r" % out)
        elif said and said.group(1) != "could not be written":
            problems.append("status 0 with output %r" % out)
    elif p.returncode == 1:
        if out and not (said and said.group(1) == "was written" and len(out.splitlines()) == 1):
            problems.append("status 1 with output %r" % out)
    else:
        problems.append("status %d, output %r" % (p.returncode, out))

    got = after.get(scenario.output)
    if killed:
        allowed = [old, expected]
    elif p.returncode == 1:
        allowed = [expected]
    else:
        allowed = [old]
    if got not in allowed and not damaged:
        problems.append("output holds %s bytes, expected %s" % (
            "no" if got is None else len(got), " or ".join(
                "no file" if a is None else "%d bytes" % len(a) for a in allowed)))

    same_path = scenario.output in scenario.inputs
    for rel in scenario.inputs:
        if rel == scenario.output:
            continue
        if after.get(rel) != scenario.files[rel]:
            problems.append("input %s changed" % rel)
    if same_path and p.returncode == 0 and not killed and got != old:
        problems.append("the input was lost")

    expected_names = set(scenario.files)
    if got is not None:
        expected_names.add(scenario.output)
    stray = set(after) - expected_names
    if killed:
        # A kill between creating the temporary file and the rename leaves
        # it behind; the target is whole, which is what matters here.
        stray = {s for s in stray if not re.match(r"(.*/)?\.[^/]+\.[A-Za-z0-9]{6}$", s)}
    elif said:
        stray.discard(os.path.join(os.path.dirname(scenario.output), said.group(2)))
    if stray:
        problems.append("stray files: %s" % ", ".join(sorted(stray)))
    if problems:
        runner.failures.append("%s, %s: %s" % (scenario.name, label, "; ".join(problems)))
    runner.remove(d)


def inject_rule(name, errno_or_signal, when, kill=False):
    kind = "signal=KILL" if kill else "error=" + errno_or_signal
    return "inject=%s:%s:when=%s" % (name, kind, when)


def falls_back(calls, output):
    """Whether the run went on to write the output in place: only there is it locked."""
    for i, (name, args) in enumerate(calls):
        if name == "fcntl" and "F_OFD_SETLK" in args:
            return i
    return None


def run_scenario(runner, scenario, pool):
    log = os.path.join(runner.root, scenario.name + ".base.log")
    d, p = runner.run(scenario, [], log)
    if p.returncode != 1:
        raise RuntimeError("%s: the plain run ended with %d: %r" % (
            scenario.name, p.returncode, p.stdout))
    expected = runner.snapshot(d).get(scenario.output)
    runner.remove(d)
    old = scenario.files.get(scenario.output)
    marker = scenario.args[-2]
    calls = window(read_calls(log), marker)

    def one(label, rules, kill=False, keep_log=False, persistent=False, written=False,
            apart=False):
        run_log = os.path.join(runner.root, "strace.%d.log" % runner.next_number())
        args = []
        for s in rules:
            args += ["-e", s]
        d, p = runner.run(scenario, args, run_log)
        check(runner, scenario, label, d, p, expected, old, killed=kill, persistent=persistent,
              written=written, apart=apart)
        calls_after = read_calls(run_log) if keep_log else None
        os.unlink(run_log)
        return calls_after

    jobs = []
    for name, n, args in calls:
        for err in ERRNOS.get(name, DEFAULT_ERRNOS) if can_fail(name, args) else []:
            label = "%s #%d %s" % (name, n, err)
            jobs.append((name, n, err, pool.submit(one, label, [inject_rule(name, err, n)],
                                                   False, scenario.replaces)))
        if can_fail(name, args):
            # The same call failing from here on, every time: where that
            # comes in the middle of an in-place write, putting the old
            # bytes back fails as well, and the message must say so.
            err = ERRNOS.get(name, DEFAULT_ERRNOS)[0]
            pool.submit(one, "%s #%d on %s" % (name, n, err), [inject_rule(name, err, "%d+" % n)],
                        False, False, True, apart=name in STAT_CALLS)
        if scenario.replaces:
            pool.submit(one, "%s #%d SIGKILL" % (name, n), [inject_rule(name, None, n, kill=True)],
                        True)
    fill = {}
    for i, (name, n, args) in enumerate(calls):
        if name == "openat" and "O_TMPFILE" in args:
            fill.setdefault("t", n)
        if name == "renameat2" and "RENAME_EXCHANGE" in args and "n" not in fill:
            fill.update(n=n, n2=n + 1)
            for name2, n2, _ in calls[i + 1:]:
                if name2 in ("newfstatat", "unlinkat"):
                    fill.setdefault(name2[0], n2)
    for label, rules in SECOND_FAILURES:
        try:
            rules = ["inject=" + r.format(**fill) for r in rules]
        except KeyError:
            continue
        pool.submit(one, label, rules)
    for label, rules, not_there in WRITTEN_ANYWAY:
        pool.submit(one, label, ["inject=" + r for r in rules],
                    written=scenario.name not in not_there)

    # Where a failure made the tool write in place, it must have been one that
    # says the target cannot be replaced; then a second failure follows it.
    fallbacks = {}
    for name, n, err, job in jobs:
        after = job.result()
        at = falls_back(after, scenario.args[-1]) if after else None
        if at is None:
            continue
        if err in STORAGE_TROUBLE:
            runner.failures.append("%s, %s #%d %s: wrote in place after trouble with the storage"
                                   % (scenario.name, name, n, err))
        fallbacks.setdefault((name, n), (err, after, at))
    with runner.lock:
        runner.fallbacks += len(fallbacks)
    for (name, n), (err, after, at) in fallbacks.items():
        for name2, n2, args2 in numbered(after)[at:]:
            if name2 in NOT_INJECTED or not can_fail(name2, args2):
                continue
            for err2 in ERRNOS.get(name2, DEFAULT_ERRNOS):
                if name2 == name:
                    # One rule per call: both occurrences get the first errno.
                    rules = [inject_rule(name, err, "%d..%d+%d" % (n, n2, n2 - n))]
                    label = "%s #%d and #%d %s" % (name, n, n2, err)
                else:
                    rules = [inject_rule(name, err, n), inject_rule(name2, err2, n2)]
                    label = "%s #%d %s, then %s #%d %s" % (name, n, err, name2, n2, err2)
                pool.submit(one, label, rules)
                if name2 == name:
                    break


def nobody_refusal(root):
    """Why root cannot act as nobody here (a user namespace that maps no such
    user), or None. Other users act as themselves."""
    if os.geteuid() != 0:
        return None
    probe = os.path.join(root, "nobody-probe")
    open(probe, "wb").close()
    try:
        os.chown(probe, 65534, 65534)
    except OSError as e:
        return "cannot give a file to nobody: %s" % e.strerror
    finally:
        os.unlink(probe)
    p = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-u", "nobody", "true"],
                       capture_output=True, text=True)
    if p.returncode != 0:
        return p.stderr.strip() or "strace -u nobody ended with %d" % p.returncode
    return None


def bind_mount_refusal(root):
    """Why a file cannot be bind-mounted in a private mount namespace here, or
    None. A chroot's root is no mount point, and a container may forbid
    mount namespaces altogether."""
    if os.geteuid() != 0:
        return "not root"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = tempfile.mkdtemp(dir=root)
    for name in ("a", "b"):
        open(os.path.join(probe, name), "wb").close()
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "--bind", "a", "b"],
                       cwd=probe, capture_output=True, text=True)
    shutil.rmtree(probe)
    if p.returncode != 0:
        return p.stderr.strip() or "unshare ended with %d" % p.returncode
    return None


def append_only_refusal(root):
    """Why no directory can be made append-only here, or None."""
    if shutil.which("chattr") is None:
        return "chattr is not installed"
    probe = tempfile.mkdtemp(dir=root)
    p = subprocess.run(["chattr", "+a", probe], capture_output=True, text=True)
    subprocess.run(["chattr", "-a", probe], capture_output=True)
    os.rmdir(probe)
    if p.returncode != 0:
        return p.stderr.strip() or "chattr ended with %d" % p.returncode
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary_src, example = sys.argv[1], sys.argv[2]
    if shutil.which("strace") is None:
        print("strace is not installed: skipped")
        return SKIP
    with open(example, "rb") as f:
        edid = f.read()
    old_long = bytes((i * 7 + 1) & 0xFF for i in range(384))
    old_short = bytes((i * 5 + 3) & 0xFF for i in range(100))

    os.umask(UMASK)
    root = tempfile.mkdtemp(prefix="edidtrim-faults.")
    os.chmod(root, 0o755)
    try:
        # A copy any user may run, wherever the build tree lives.
        binary = os.path.join(root, "edidtrim")
        shutil.copy(binary_src, binary)
        os.chmod(binary, 0o755)
        probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True)
        if probe.returncode != 0:
            print("strace cannot trace here: skipped")
            return SKIP

        scenarios = [
            Scenario("new-output", ["in.bin", "new.bin"], {"in.bin": edid}, "new.bin", ["in.bin"]),
            Scenario("existing-output", ["--to-dvi", "in.bin", "out.bin"],
                     {"in.bin": edid, "out.bin": old_long}, "out.bin", ["in.bin"]),
            Scenario("attributes", ["--to-dvi", "in.bin", "out.bin"],
                     {"in.bin": edid, "out.bin": old_long}, "out.bin", ["in.bin"],
                     attributes=ATTRIBUTES),
            Scenario("same-path", ["--to-dvi", "edid.bin", "edid.bin"], {"edid.bin": edid},
                     "edid.bin", ["edid.bin"]),
            Scenario("pipe-input", ["--to-dvi", "/dev/stdin", "out.bin"], {"out.bin": old_short},
                     "out.bin", [], stdin=edid),
        ]
        refusal = nobody_refusal(root)
        if refusal is None:
            scenarios.append(Scenario("read-only-directory", ["--to-dvi", "in.bin", "ro/out.bin"],
                                      {"in.bin": edid, "ro/out.bin": old_long}, "ro/out.bin",
                                      ["in.bin"], mode="nobody", replaces=False))
        else:
            print("the read-only-directory scenario is skipped: %s" % refusal)
        if os.geteuid() == 0 and refusal is None:
            scenarios.append(Scenario("sticky-directory", ["--to-dvi", "in.bin", "sticky/out.bin"],
                                      {"in.bin": edid, "sticky/out.bin": old_long},
                                      "sticky/out.bin", ["in.bin"], mode="sticky",
                                      replaces=False))
        else:
            print("the sticky-directory scenario is skipped: %s" % (refusal or "not root"))
        refusal = bind_mount_refusal(root)
        if refusal is None:
            scenarios.append(Scenario("bind-mounted-target", ["--to-dvi", "in.bin", "out.bin"],
                                      {"in.bin": edid, "out.bin": b"", "backing.bin": old_short},
                                      "backing.bin", ["in.bin", "out.bin"], mode="bind",
                                      replaces=False))
        else:
            print("the bind-mount scenario is skipped: %s" % refusal)

        # The shell's descriptor: appended, and opened for reading and
        # writing at its start, over a longer old file.
        for mode, kind in ((">>", "appended"), ("1<>", "read-write")):
            scenarios.append(Scenario("standard-output-" + kind, ["--to-dvi", "in.bin", "/dev/stdout"],
                                      {"in.bin": edid, "out.bin": old_long}, "out.bin", ["in.bin"],
                                      mode=mode, replaces=False))

        refusal = append_only_refusal(root)
        if refusal is None:
            scenarios.append(Scenario("append-only-directory", ["in.bin", "ao/new.bin"],
                                      {"in.bin": edid}, "ao/new.bin", ["in.bin"],
                                      mode="append-only"))
        else:
            print("the append-only-directory scenario is skipped: %s" % refusal)

        runner = Runner(binary, root)
        workers = max(2, os.cpu_count() or 2)
        for scenario in scenarios:
            # Leaving the block waits for every run of the scenario.
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                run_scenario(runner, scenario, pool)
            print("%s: done" % scenario.name, flush=True)
        print("%d runs; %d failures made the tool write in place, each then followed by a "
              "second failure" % (runner.runs, runner.fallbacks))
        for failure in runner.failures:
            print("FAIL: " + failure)
        return 1 if runner.failures else 0
    finally:
        for base, dirs, _ in os.walk(root):
            for name in dirs:
                os.chmod(os.path.join(base, name), 0o755)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
