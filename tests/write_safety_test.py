#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The output as an attacker and a careful administrator meet it.

Tables, one per run:
  protections  links and files that another user planted in a sticky
               directory are refused as open(2) would refuse them, under the
               link and sticky-directory protections Debian sets
  identity     a written file keeps its owner, group, mode, ACL, extended
               attributes, inode flags and hard links; a new one gets what
               open(O_CREAT, 0666) would give it
  concurrency  two runs writing one file in place leave one whole output
  signals      a signal that arrives during a write changes neither the
               message nor the exit status

Usage: write_safety_test.py EDIDTRIM EXAMPLE_EDID TABLE
Exits 77 (skipped), with the reason, when the machine lacks what a table needs
(root, the sysctls, strace, the acl and attr tools).
"""

import concurrent.futures
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
NOBODY = "nobody"
# Debian's settings (procps, protect-links.conf).
PROTECTIONS = {"protected_symlinks": "1", "protected_regular": "2", "protected_fifos": "1"}
CONCURRENT_ROUNDS = 200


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

    def run(self, args, cwd, user=None, strace=(), timeout=30):
        cmd = [self.binary] + args
        if strace:
            need("strace")
            rules = []
            for rule in strace:
                rules += ["-e", rule]
            cmd = ["strace", "-qq", "-o", "/dev/null"] + rules + ["--"] + cmd
        if user is not None:
            cmd = as_user(user) + cmd
        return subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=timeout)


def message(path, what):
    return ('ERROR: Output file "%s" %s\n' % (path, what)).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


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
    finally:
        restore_protections(saved)


def check_protections(tool, failures):
    def plant(d, *cmd):
        sh(*cmd, user=NOBODY, cwd=d)

    # name, directory mode, what nobody plants at out.bin, whether root's
    # O_CREAT open goes through, what must hold afterwards
    cases = [
        ("another user's link to an existing file", 0o1777,
         lambda d: plant(d, "ln", "-s", os.path.join(d, "..", "victim"), "out.bin"), False),
        ("another user's link to a missing file", 0o1777,
         lambda d: plant(d, "ln", "-s", "missing.bin", "out.bin"), False),
        # Were it followed, the write would fail instead of the open.
        ("another user's link to a device", 0o1777,
         lambda d: plant(d, "ln", "-s", "/dev/full", "out.bin"), False),
        ("another user's regular file", 0o1777,
         lambda d: plant(d, "sh", "-c", "echo planted > out.bin"), False),
        ("another user's regular file, group-writable directory", 0o1770,
         lambda d: plant(d, "sh", "-c", "echo planted > out.bin"), False),
        ("another user's FIFO", 0o1777, lambda d: plant(d, "mkfifo", "out.bin"), False),
        # The kernel's rule, not a blanket refusal: these are followed.
        ("root's own link", 0o1777,
         lambda d: os.symlink(os.path.join(d, "..", "victim"), os.path.join(d, "out.bin")), True),
        ("another user's link, directory not sticky", 0o777,
         lambda d: plant(d, "ln", "-s", os.path.join(d, "..", "victim"), "out.bin"), True),
    ]
    for name, mode, make, allowed in cases:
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
        try:
            r = tool.run([tool.example, "shared/out.bin"], cwd=outer, timeout=10)
        except subprocess.TimeoutExpired:
            failures.append("%s: the run hung" % name)
            continue
        after = snapshot(outer)
        if allowed:
            ok = r.returncode == 1 and read(os.path.join(outer, "victim")) == \
                tool.expected[()] and os.path.islink(os.path.join(d, "out.bin"))
        else:
            ok = r.returncode == 0 and r.stdout == message("shared/out.bin",
                                                            "could not be opened.") \
                and after == before
        if not ok:
            failures.append("%s: status %d, %r, %s" % (
                name, r.returncode, r.stdout, "files changed" if after != before else "files kept"))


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
    flags = sh("lsattr", "--", path, check=False).stdout.split(b" ")[0]
    return {"owner": st.st_uid, "group": st.st_gid, "mode": oct(st.st_mode), "links": st.st_nlink,
            "acl": acl, "attributes": attrs, "flags": flags}


def try_setup(*cmd):
    r = sh(*cmd, check=False)
    if r.returncode != 0:
        raise Skip("%s: %s" % (" ".join(cmd[:2]), r.stderr.decode().strip()))


def identity_table(tool, failures):
    need("getfacl", "setfacl", "getfattr", "setfattr", "lsattr", "chattr")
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
        try_setup("chattr", "+d", f)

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

    # name, setup, user that runs the tool, strace rules
    cases = [
        ("ACL with a named user and a narrower group", acl_named_user, None, ()),
        ("directory default ACL over a plain file", default_acl_over_plain_file, None, ()),
        ("user.* attribute", user_attribute, None, ()),
        ("chattr flag", inode_flags, None, ()),
        ("another user's set-user-ID file, as root", another_owner_setuid, None, ()),
        ("another user's group-writable file, as a user of the group",
         group_writable_of_another_user, NOBODY, ()),
        ("root whose fchown is refused", another_owner, None,
         ("inject=fchown:error=EPERM",)),
        ("file with two hard links", two_links, None, ()),
    ]
    ran = 0
    for name, setup, user, strace in cases:
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        write(f, old)
        try:
            setup(d, f)
            before = identity(f)
            r = tool.run(["--to-dvi", tool.example, "out.bin"], cwd=d, user=user, strace=strace)
        except Skip as e:
            print("%s: skipped: %s" % (name, e))
            continue
        ran += 1
        after = identity(f)
        changed = [k for k in before if before[k] != after[k]]
        if r.returncode != 1 or r.stdout or read(f) != tool.expected[("--to-dvi",)]:
            failures.append("%s: status %d, %r" % (name, r.returncode, r.stdout))
        if changed:
            failures.append("%s: changed %s: %s -> %s" % (
                name, ", ".join(changed), [before[k] for k in changed], [after[k] for k in changed]))
        if setup is two_links and read(os.path.join(d, "second.bin")) != read(f):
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


# ---------------------------------------------------------------------------
# Signals


def signals(tool, failures):
    need("strace")
    old = b"old bytes\n" * 10
    # name, second link (written in place), strace rules, whether the write succeeds
    cases = [
        ("replaced, SIGTERM as the write fails", False,
         "inject=write:error=EIO:signal=TERM:when=1", False),
        ("replaced, SIGTERM before the sync", False, "inject=fsync:signal=TERM:when=1", True),
        ("in place, SIGTERM as the write fails", True,
         "inject=write:error=EIO:signal=TERM:when=1", False),
        ("in place, SIGTERM before the sync", True, "inject=fsync:signal=TERM:when=1", True),
        ("SIGHUP as the write fails for want of space", False,
         "inject=write:error=ENOSPC:signal=HUP:when=1", False),
    ]
    for name, linked, rule, succeeds in cases:
        d = tool.fresh()
        f = os.path.join(d, "out.bin")
        write(f, old)
        if linked:
            os.link(f, os.path.join(d, "second.bin"))
        r = tool.run(["--to-dvi", tool.example, "out.bin"], cwd=d, strace=(rule,))
        if succeeds:
            ok = r.returncode == 1 and not r.stdout and read(f) == tool.expected[("--to-dvi",)]
        else:
            ok = r.returncode == 0 and r.stdout == message("out.bin", "could not be written.") \
                and read(f) == old
        if not ok:
            failures.append("%s: status %d, %r" % (name, r.returncode, r.stdout))


TABLES = {"protections": protections, "identity": identity_table, "concurrency": concurrency,
          "signals": signals}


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
        subprocess.run(["chattr", "-R", "-a", "-i", root], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    print("%s: %s" % (table, "%d failures" % len(failures) if failures else "all held"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
