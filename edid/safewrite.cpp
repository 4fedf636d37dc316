// SPDX-License-Identifier: MIT
#include "safewrite.h"

#include "handles.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// A call interrupted this often in a row, or a cleanup that keeps failing, is given up.
constexpr int kMaxAttempts = 3;
constexpr int kMaxTempNames = 100;
// Keeps the temporary name within NAME_MAX, or a shorter one where needed.
constexpr std::size_t kMaxTempStem = 200;
constexpr char kShortStem[] = "edidtrim";
constexpr int kTempSuffixLength = 6;

// The inode flags that chattr sets and a replacement carries over. Immutable
// and append-only cannot be on a file that opened for writing; the others
// (extents, inline data, encryption, verity) belong to the file system.
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                              FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_DIRSYNC_FL | FS_TOPDIR_FL | FS_NOCOW_FL | FS_DAX_FL |
                              FS_PROJINHERIT_FL;

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kCapability[] = "security.capability";

// Appended to the directories on the way to a name: the kernel judges a
// link there as it does on the way, not as the last one it follows.
constexpr char kOnTheWay[] = "/.";

// ---------------------------------------------------------------------------
// What a failed step of the replacement means. This table is the whole
// policy: an errno it does not list fails the write and leaves the target as
// it was. "inPlace" is kept for what the target is, never for trouble with
// the storage: a full disk, a quota, an I/O error or exhausted descriptors
// or memory must not lead to the riskier in-place write.

enum class Verdict {
    retry,     // transient: the same step again
    inPlace,   // the target cannot be replaced as it is: write it in place
    notOpened, // the output cannot even be created
    fail,      // the write fails; the target stays untouched
};

struct ErrnoRule {
    int err;
    Verdict createTemp; // creating the temporary file
    Verdict carry;      // giving it the target's owner, attributes, flags and mode
    Verdict rename;     // renaming it over the target
};

using enum Verdict;

constexpr ErrnoRule kReplaceRules[] = {
    {EINTR, retry, retry, retry},
    {EEXIST, retry, fail, fail}, // a temporary name in use: another name
    // No file may be created there (read-only directory, debugfs, sysfs); an
    // owner, attribute or flag is refused (not root, root-squashed NFS, a
    // security module); a sticky directory protects another user's file.
    {EACCES, inPlace, inPlace, inPlace},
    {EPERM, inPlace, inPlace, inPlace},
    {EOPNOTSUPP, inPlace, inPlace, inPlace},
    {ENOSYS, inPlace, inPlace, inPlace},
    // The temporary file's file system cannot hold an attribute or flag.
    {EINVAL, fail, inPlace, fail},
    {ENOTTY, fail, inPlace, fail},
    {EROFS, inPlace, fail, fail}, // the target itself may be a writable bind mount
    {EBUSY, fail, fail, inPlace}, // the target is a mount point
    {EXDEV, fail, fail, inPlace}, // the target lives on a mount of its own
    // The directory went away: nor can the output be. (A temporary name too
    // long for its file system is first tried again with a short stem.)
    {ENOENT, notOpened, fail, fail},
    {ENOTDIR, notOpened, fail, fail},
    {ELOOP, notOpened, fail, fail},
    {ENAMETOOLONG, notOpened, fail, fail},
    // Trouble with the storage or the system, listed to be plain about it.
    {ENOSPC, fail, fail, fail},
    {EDQUOT, fail, fail, fail},
    {EIO, fail, fail, fail},
    {EMFILE, fail, fail, fail},
    {ENFILE, fail, fail, fail},
    {ENOMEM, fail, fail, fail},
};

enum class Step { createTemp, carry, rename };

Verdict verdictFor(Step step, int err) {
    for (const ErrnoRule& rule : kReplaceRules) {
        if (rule.err == err) {
            switch (step) {
            case Step::createTemp:
                return rule.createTemp;
            case Step::carry:
                return rule.carry;
            case Step::rename:
                return rule.rename;
            }
        }
    }
    return fail;
}

// ---------------------------------------------------------------------------
// Small helpers

using Memory = std::unique_ptr<char[], FreeMemory>;

// Runs a call that fails with -1 and errno, again while it is interrupted.
template <typename Call> auto retrying(Call call) {
    auto result = call();
    for (int i = 1; i < kMaxAttempts && result == -1 && errno == EINTR; ++i) {
        result = call();
    }
    return result;
}

// Goes on after partial writes; *done tells how far it got. From the
// descriptor's offset, or with pwrite from the given position.
bool writeAll(int fd, std::span<const uint8_t> bytes, off_t at = -1, std::size_t* done = nullptr) {
    std::size_t count = 0;
    int interrupted = 0;
    bool ok = true;
    while (count < bytes.size()) {
        const uint8_t* p = bytes.data() + count;
        const std::size_t left = bytes.size() - count;
        const ssize_t n =
            at >= 0 ? ::pwrite(fd, p, left, at + static_cast<off_t>(count)) : ::write(fd, p, left);
        if (n < 0 && errno == EINTR && ++interrupted < kMaxAttempts) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        count += static_cast<std::size_t>(n);
        interrupted = 0;
    }
    if (done != nullptr) {
        *done = count;
    }
    return ok;
}

// Reads up to size bytes from position at; the count read, or -1.
ssize_t readAll(int fd, char* buffer, std::size_t size, off_t at) {
    std::size_t done = 0;
    int interrupted = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR && ++interrupted < kMaxAttempts) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
        interrupted = 0;
    }
    return static_cast<ssize_t>(done);
}

// A file that cannot be synchronised (debugfs, some pseudo file systems) has
// nothing to flush, which is not a failure.
bool syncFile(int fd) {
    if (retrying([&] { return ::fsync(fd); }) == 0) {
        return true;
    }
    return errno == EINVAL || errno == EROFS;
}

bool truncateTo(int fd, off_t length) {
    return retrying([&] { return ::ftruncate(fd, length); }) == 0;
}

bool removeFile(int directory, const char* name) {
    for (int i = 0; i < kMaxAttempts; ++i) {
        if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) {
            return true;
        }
    }
    return false;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// From the first change to the output until the process ends, signals wait,
// so that the message and the exit status always tell what became of the
// file; a run takes milliseconds. SIGXFSZ waits too, so that a file size
// limit fails a write instead of ending the process.
struct SignalHold {
    bool held = false;
    sigset_t before{};
};
constinit SignalHold signalHold;

void holdSignals() {
    if (signalHold.held) {
        return;
    }
    sigset_t all;
    sigfillset(&all);
    // Faults are not held: blocking them would not stop them anyway.
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        sigdelset(&all, sig);
    }
    signalHold.held = sigprocmask(SIG_BLOCK, &all, &signalHold.before) == 0;
}

// While the output is still untouched (a temporary file beside it was
// removed again), so that waiting for another writer's lock can be ended.
void releaseSignals() {
    if (signalHold.held) {
        sigprocmask(SIG_SETMASK, &signalHold.before, nullptr);
        signalHold.held = false;
    }
}

bool withinSizeLimit(off_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    return static_cast<rlim_t>(size) <= limit.rlim_cur;
}

// Reserves the space without changing the size, where the file system can.
bool reserveSpace(int fd, off_t at, std::size_t size) {
    if (size == 0) {
        return true;
    }
    if (retrying([&] {
            return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(size));
        }) == 0) {
        return true;
    }
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV;
}

// An extended attribute's names or value: fetch(nullptr, 0) asks the size.
bool fetchAttribute(const auto& fetch, Memory* data, ssize_t* size) {
    for (int i = 0; i < kMaxAttempts; ++i) {
        const ssize_t wanted = fetch(nullptr, 0);
        if (wanted <= 0) {
            *size = 0;
            return wanted == 0;
        }
        data->reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(wanted) + 1)));
        if (!*data) {
            errno = ENOMEM;
            return false;
        }
        *size = fetch(data->get(), static_cast<std::size_t>(wanted));
        if (*size >= 0) {
            return true;
        }
        if (errno != ERANGE) {
            return false; // ERANGE: it grew in between
        }
    }
    return false;
}

// *known is false on a file system without attributes, which has none.
bool attributeNames(int fd, Memory* names, ssize_t* size, bool* known) {
    *known =
        fetchAttribute([&](char* p, std::size_t n) { return ::flistxattr(fd, p, n); }, names, size);
    if (*known) {
        return true;
    }
    *size = 0;
    return errno == EOPNOTSUPP;
}

bool attributeValue(int fd, const char* name, Memory* value, ssize_t* size) {
    return fetchAttribute([&](char* p, std::size_t n) { return ::fgetxattr(fd, name, p, n); },
                          value, size);
}

bool listed(const char* names, ssize_t size, const char* name) {
    for (const char* p = names; p < names + size; p += std::strlen(p) + 1) {
        if (std::strcmp(p, name) == 0) {
            return true;
        }
    }
    return false;
}

// Answers that can also be "cannot tell": a call failed.
enum class Answer { no, yes, unknown };

// Only there are a file's owner, group and attributes all in view: a user
// namespace shows an owner it does not map as the overflow id, and hides
// trusted.* attributes from its root. Where /proc does not say (a chroot, a
// container that hides it), it is not assumed.
Answer inInitialUserNamespace() {
    static constinit Answer initial = Answer::unknown;
    if (initial == Answer::unknown) {
        char map[128] = {};
        const Descriptor fd(::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            return errno == ENOENT || errno == EACCES ? Answer::no : Answer::unknown;
        }
        const ssize_t n = ::read(fd.get(), map, sizeof map - 1);
        if (n < 0) {
            return Answer::unknown;
        }
        unsigned long inside = 1;
        unsigned long outside = 1;
        unsigned long count = 0;
        int used = 0;
        const bool full =
            std::sscanf(map, "%lu %lu %lu %n", &inside, &outside, &count, &used) == 3 &&
            inside == 0 && outside == 0 && count == 0xFFFFFFFFUL && map[used] == '\0';
        initial = full ? Answer::yes : Answer::no;
    }
    return initial;
}

// A capability in effect, and over every file.
Answer capability(int which) {
    const Answer initial = inInitialUserNamespace();
    if (initial != Answer::yes) {
        return initial;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return Answer::unknown;
    }
    return (data[which / 32].effective & (1U << (which % 32))) != 0 ? Answer::yes : Answer::no;
}

bool privileged(int which) {
    return capability(which) == Answer::yes;
}

// Whether this process sees a file whole: its owner, its group and every
// attribute, so that a replacement can be given all of them. Root that may
// not see trusted.* attributes (a container) does not.
Answer seesFilesWhole() {
    const Answer initial = inInitialUserNamespace();
    return initial != Answer::yes || ::geteuid() != 0 ? initial : capability(CAP_SYS_ADMIN);
}

bool inGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    std::unique_ptr<gid_t[], FreeMemory> groups(static_cast<gid_t*>(
        std::malloc(sizeof(gid_t) * static_cast<std::size_t>(std::max(count, 1)))));
    const int n = groups ? ::getgroups(count, groups.get()) : -1;
    return std::find(groups.get(), groups.get() + std::max(n, 0), gid) !=
           groups.get() + std::max(n, 0);
}

// ---------------------------------------------------------------------------
// Where the bytes go

enum class TargetKind {
    ownDescriptor, // one of this process's descriptors, written through as it is
    existing,      // an existing file, device or FIFO, opened for writing
    absent,        // nothing there yet
    changed,       // it changed between the look and the open: look again
};

struct Target {
    TargetKind kind = TargetKind::absent;
    int descriptor = -1;  // ownDescriptor
    Descriptor directory; // where the name lives (O_PATH)
    char name[NAME_MAX + 1] = {};
    bool inProc = false; // a /proc entry: its links name no path, only the kernel follows them
    Descriptor file;     // existing: opened for writing as "wb" would, without truncating
    struct stat st {};   // existing: of file
};

// A decimal descriptor number, or -1.
int descriptorNumber(const char* text) {
    // As /proc names them: no sign, no leading zero.
    if (*text == '\0' || (text[0] == '0' && text[1] != '\0')) {
        return -1;
    }
    long n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || n > (INT_MAX - 9) / 10) {
            return -1;
        }
        n = n * 10 + (*p - '0');
    }
    return static_cast<int>(n);
}

// The descriptor that a path names by one of its usual spellings, or -1.
// These need no /proc, as in a chroot.
int spelledDescriptor(const char* path) {
    constexpr struct {
        const char* path;
        int fd;
    } kStandard[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto& s : kStandard) {
        if (std::strcmp(path, s.path) == 0) {
            return s.fd;
        }
    }
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        const std::size_t length = std::strlen(prefix);
        if (std::strncmp(path, prefix, length) == 0) {
            return descriptorNumber(path + length);
        }
    }
    return -1;
}

bool onProc(int directory) {
    struct statfs fs {};
    return ::fstatfs(directory, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// This process's own fd directory, in whichever mount of /proc, however it
// was reached: /proc/self/fd, or /proc/thread-self/fd, seen from the root of
// the mount that directory lies in.
bool isOwnDescriptorDirectory(int directory) {
    struct stat dir {};
    if (::fstat(directory, &dir) != 0) {
        return false;
    }
    for (const char* up : {"../..", "../../../.."}) {
        const Descriptor root(::openat(directory, up, O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (const char* own : {"self/fd", "thread-self/fd"}) {
            struct stat st {};
            if (root && ::fstatat(root.get(), own, &st, 0) == 0 && sameFile(st, dir)) {
                return true;
            }
        }
    }
    return false;
}

// A protection the kernel applies to O_CREAT opens, as this machine has it
// set; the strictest where it cannot be read.
int protection(const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
    const Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!fd || ::read(fd.get(), text, sizeof text - 1) <= 0) {
        return 2;
    }
    return std::atoi(text);
}

// What an O_CREAT open of an existing file adds to a plain one: in a sticky
// directory, another user's file is refused, to root as well, unless the
// directory is its owner's (fs.protected_regular and fs.protected_fifos; a
// device only where others may write the directory). Checked before the
// open, so that a FIFO planted there cannot make the run wait.
bool stickyDirectoryAllows(int directory, const struct stat& file) {
    struct stat dir {};
    if (::fstat(directory, &dir) != 0) {
        return false;
    }
    if ((dir.st_mode & S_ISVTX) == 0) {
        return true;
    }
    const bool regular = S_ISREG(file.st_mode);
    const bool fifo = S_ISFIFO(file.st_mode);
    const int level = regular ? protection("protected_regular")
                      : fifo  ? protection("protected_fifos")
                              : 1;
    if (level == 0 || file.st_uid == dir.st_uid || file.st_uid == ::geteuid()) {
        return true;
    }
    if ((dir.st_mode & S_IWOTH) != 0) {
        return false;
    }
    return (dir.st_mode & S_IWGRP) == 0 || level < 2 || !(regular || fifo);
}

bool setName(Target* target, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > NAME_MAX) {
        errno = length == 0 ? EISDIR : ENAMETOOLONG;
        return false;
    }
    std::memcpy(target->name, name, length + 1);
    return true;
}

// Opens an existing file for writing as "wb" would, less the truncation and
// the creation: write rights, and in a sticky directory the protections of
// an O_CREAT open. Anything but the file that was looked at is looked at again.
bool openExisting(Target* target, const struct stat& seen, bool followLink) {
    if (!followLink && !stickyDirectoryAllows(target->directory.get(), seen)) {
        errno = EACCES;
        return false;
    }
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    target->file.reset(
        retrying([&] { return ::openat(target->directory.get(), target->name, flags); }));
    if (!target->file) {
        if (errno == ENOENT || errno == ELOOP) {
            target->kind = TargetKind::changed; // gone, or a link now
            return true;
        }
        return false;
    }
    if (::fstat(target->file.get(), &target->st) != 0) {
        return false;
    }
    target->kind =
        followLink || sameFile(seen, target->st) ? TargetKind::existing : TargetKind::changed;
    return true;
}

// Follows the name's symbolic links to the directory and name they lead to.
// The kernel judges every link first, as open(2) would; links are read here
// only to learn where a replacement has to go.
bool followLinks(Target* target) {
    char link[PATH_MAX + sizeof kOnTheWay];
    for (int depth = 0;; ++depth) {
        const int dir = target->directory.get();
        struct stat st {};
        if (::fstatat(dir, target->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            target->kind = TargetKind::absent;
            return true;
        }
        if (onProc(dir)) {
            target->inProc = true;
            if (S_ISLNK(st.st_mode) && isOwnDescriptorDirectory(dir)) {
                target->descriptor = descriptorNumber(target->name);
                if (target->descriptor >= 0) {
                    target->kind = TargetKind::ownDescriptor;
                    return true;
                }
            }
            return openExisting(target, st, true);
        }
        if (!S_ISLNK(st.st_mode)) {
            return openExisting(target, st, false);
        }
        if (depth == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        const Descriptor judged(::openat(dir, target->name, O_PATH | O_CLOEXEC));
        if (!judged && errno != ENOENT) {
            return false; // a refused link, a loop, a directory that cannot be searched
        }
        const ssize_t n = ::readlinkat(dir, target->name, link, PATH_MAX);
        if (n <= 0 || n >= PATH_MAX) {
            return false;
        }
        link[n] = '\0';
        char* slash = std::strrchr(link, '/');
        if (!setName(target, slash != nullptr ? slash + 1 : link)) {
            return false;
        }
        if (slash != nullptr) {
            std::memcpy(slash, kOnTheWay, sizeof kOnTheWay);
            const int next = ::openat(dir, link, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) {
                return false;
            }
            target->directory.reset(next);
        }
    }
}

bool findTarget(const char* path, Target* target) {
    if (std::strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG; // as open(2) would refuse it
        return false;
    }
    target->descriptor = spelledDescriptor(path);
    if (target->descriptor >= 0) {
        target->kind = TargetKind::ownDescriptor;
        return true;
    }
    const char* slash = std::strrchr(path, '/');
    if (!setName(target, slash != nullptr ? slash + 1 : path)) {
        return false;
    }
    char directory[PATH_MAX + sizeof kOnTheWay] = ".";
    if (slash != nullptr) {
        const auto length = static_cast<std::size_t>(slash - path);
        std::memcpy(directory, path, length);
        std::memcpy(directory + length, kOnTheWay, sizeof kOnTheWay);
    }
    target->directory.reset(
        retrying([&] { return ::open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    return target->directory && followLinks(target);
}

// ---------------------------------------------------------------------------
// Writing in place

// Old bytes, kept in memory so that a failed write can put them back.
struct Saved {
    Memory bytes;
    std::size_t length = 0;
};

// Reads what the file holds from `at` on, through a descriptor that reads:
// the one given, or a second one of the same file. A file that may be
// written but not read cannot be kept, so it counts as one that cannot be
// opened.
WriteOutcome saveOldBytes(int reader, const struct stat& st, off_t at, std::size_t length,
                          Saved* saved) {
    if (reader < 0) {
        return errno == EACCES || errno == EPERM ? WriteOutcome::notOpened
                                                 : WriteOutcome::notWritten;
    }
    struct stat readerSt {};
    if (::fstat(reader, &readerSt) != 0 || !sameFile(readerSt, st)) {
        return WriteOutcome::notWritten;
    }
    saved->bytes.reset(static_cast<char*>(std::malloc(std::max<std::size_t>(length, 1))));
    if (!saved->bytes) {
        return WriteOutcome::notWritten;
    }
    const ssize_t n = readAll(reader, saved->bytes.get(), length, at);
    if (n < 0) {
        return WriteOutcome::notWritten;
    }
    saved->length = static_cast<std::size_t>(n);
    return WriteOutcome::written;
}

// What the kernel takes from a file as it is written: its set-ID bits, from
// a writer who may not keep them, and its file capabilities. They are put
// back after the write; a file that this caller could not give them back is
// refused before anything changes, so that it stays what it was.
struct Privileges {
    bool kept = false;
    mode_t mode = 0;
    Memory capability;
    ssize_t capabilitySize = -1; // -1: none
};

WriteOutcome keepPrivileges(int fd, const struct stat& st, Privileges* p) {
    p->mode = st.st_mode & 07777;
    // The kernel's rule: set-user-ID always goes; set-group-ID with group
    // execute, or from a writer outside the group. Only the owner puts them
    // back, and set-group-ID only from within the group.
    const bool setGid = (p->mode & S_ISGID) != 0;
    const bool inFileGroup = !setGid || inGroup(st.st_gid);
    const bool lost =
        (p->mode & S_ISUID) != 0 || (setGid && ((p->mode & S_IXGRP) != 0 || !inFileGroup));
    if (lost && !privileged(CAP_FSETID) &&
        (!(st.st_uid == ::geteuid() || privileged(CAP_FOWNER)) || !inFileGroup)) {
        return WriteOutcome::notOpened;
    }
    if (!attributeValue(fd, kCapability, &p->capability, &p->capabilitySize)) {
        p->capabilitySize = -1;
        if (errno != ENODATA && errno != EOPNOTSUPP) {
            return WriteOutcome::notWritten;
        }
    } else if (!privileged(CAP_SETFCAP)) {
        return WriteOutcome::notOpened;
    }
    p->kept = true;
    return WriteOutcome::written;
}

bool restorePrivileges(int fd, const Privileges& p) {
    struct stat now {};
    if (!p.kept) {
        return true;
    }
    if (::fstat(fd, &now) != 0 ||
        ((now.st_mode & 07777) != p.mode && (::fchmod(fd, p.mode) != 0 || ::fstat(fd, &now) != 0 ||
                                             (now.st_mode & 07777) != p.mode))) {
        return false;
    }
    return p.capabilitySize < 0 || ::fsetxattr(fd, kCapability, p.capability.get(),
                                               static_cast<std::size_t>(p.capabilitySize), 0) == 0;
}

// Concurrent runs writing one file in place take turns, so that it ends up
// holding one whole output. Where locks are not to be had, it goes on without.
void lockForWriting(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    retrying([&] { return ::fcntl(fd, F_OFD_SETLKW, &lock); });
}

// Devices and FIFOs: what went out cannot be taken back.
WriteOutcome writeStream(Descriptor& fd, std::span<const uint8_t> bytes) {
    holdSignals();
    const bool wrote = writeAll(fd.get(), bytes);
    const bool closed = fd.close();
    return wrote && closed ? WriteOutcome::written : WriteOutcome::notWritten;
}

// A regular file, overwritten from the start: nothing of the old file changes
// until everything that can be checked has been, and every later failure
// puts it back. A file this run created is removed again on failure.
WriteOutcome writeInPlace(Target& target, std::span<const uint8_t> bytes, bool created) {
    Descriptor& fd = target.file;
    lockForWriting(fd.get());
    holdSignals();
    const auto fail = [&](WriteOutcome outcome) {
        fd.reset();
        if (created && !removeFile(target.directory.get(), target.name)) {
            return WriteOutcome::notRestored;
        }
        return outcome;
    };
    // Once the lock is held, the file is as the previous writer left it.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(WriteOutcome::notWritten);
    }
    Privileges privileges;
    if (!created) {
        const WriteOutcome kept = keepPrivileges(fd.get(), st, &privileges);
        if (kept != WriteOutcome::written) {
            return fail(kept);
        }
    }
    Saved old;
    if (st.st_size > 0) {
        const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (target.inProc ? 0 : O_NOFOLLOW);
        const Descriptor reader(
            retrying([&] { return ::openat(target.directory.get(), target.name, flags); }));
        const WriteOutcome saved =
            saveOldBytes(reader.get(), st, 0, static_cast<std::size_t>(st.st_size), &old);
        if (saved != WriteOutcome::written) {
            return fail(saved);
        }
    }
    // Putting the old bytes back must fit under the limit as well.
    const off_t newLength = static_cast<off_t>(bytes.size());
    const off_t oldLength = static_cast<off_t>(old.length);
    if (!withinSizeLimit(std::max(newLength, oldLength)) ||
        !reserveSpace(fd.get(), 0, bytes.size())) {
        return fail(WriteOutcome::notWritten);
    }
    // The restore needs a descriptor even when the checked close fails.
    Descriptor spare(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!spare) {
        return fail(WriteOutcome::notWritten);
    }
    // Overwritten from the start, cut to length only once the data is there:
    // a debugfs override takes each write as a whole EDID.
    std::size_t written = 0;
    const bool shorter = newLength < oldLength;
    bool ok = writeAll(fd.get(), bytes, -1, &written);
    const bool truncated = ok && shorter;
    ok = ok && (!shorter || truncateTo(fd.get(), newLength)) &&
         restorePrivileges(fd.get(), privileges) && syncFile(fd.get());
    ok = fd.close() && ok;
    if (ok) {
        return WriteOutcome::written;
    }
    if (created) {
        spare.reset();
        return removeFile(target.directory.get(), target.name) ? WriteOutcome::notWritten
                                                               : WriteOutcome::notRestored;
    }
    if (written == 0 && !truncated) {
        // Nothing reached the file, though the kernel may have taken its privileges.
        return restorePrivileges(spare.get(), privileges) ? WriteOutcome::notWritten
                                                          : WriteOutcome::notRestored;
    }
    struct stat now {};
    if (oldLength == 0 && ::fstat(spare.get(), &now) == 0 && now.st_size == 0) {
        return WriteOutcome::notWritten; // a file that keeps nothing, such as debugfs
    }
    // What the new bytes covered, or all of it once the tail was cut.
    const std::size_t restore = truncated ? old.length : std::min(written, old.length);
    const bool lengthChanged = truncated || static_cast<off_t>(written) > oldLength;
    const auto* oldBytes = reinterpret_cast<const uint8_t*>(old.bytes.get());
    const bool restored = writeAll(spare.get(), {oldBytes, restore}, 0) &&
                          (!lengthChanged || truncateTo(spare.get(), oldLength)) &&
                          restorePrivileges(spare.get(), privileges) && syncFile(spare.get());
    return restored ? WriteOutcome::notWritten : WriteOutcome::notRestored;
}

// One of this process's own descriptors (a shell redirection, maybe of a
// deleted file, or with >>): written through as it is, at its offset and in
// its append mode, and nothing of what it held before is cut. Reopening it
// would start at the beginning and lose earlier output.
WriteOutcome writeDescriptor(int fd, std::span<const uint8_t> bytes) {
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY ||
        ::fstat(fd, &st) != 0) {
        return WriteOutcome::notOpened;
    }
    holdSignals();
    if (!S_ISREG(st.st_mode)) {
        return writeAll(fd, bytes) ? WriteOutcome::written : WriteOutcome::notWritten;
    }
    const bool append = (flags & O_APPEND) != 0;
    const off_t start = append ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        return WriteOutcome::notWritten;
    }
    // What the new bytes will cover of the old ones.
    const std::size_t covered =
        start < st.st_size ? std::min(static_cast<std::size_t>(st.st_size - start), bytes.size())
                           : 0;
    Saved old;
    if (covered > 0) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const Descriptor reader((flags & O_ACCMODE) == O_RDWR
                                    ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0)
                                    : ::open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC));
        const WriteOutcome saved = saveOldBytes(reader.get(), st, start, covered, &old);
        if (saved != WriteOutcome::written) {
            return saved;
        }
    }
    const off_t end = start + static_cast<off_t>(bytes.size());
    if (!withinSizeLimit(std::max(end, st.st_size)) || !reserveSpace(fd, start, bytes.size())) {
        return WriteOutcome::notWritten;
    }
    std::size_t written = 0;
    if (writeAll(fd, bytes, -1, &written) && syncFile(fd)) {
        return WriteOutcome::written;
    }
    if (written == 0) {
        return WriteOutcome::notWritten;
    }
    const auto* oldBytes = reinterpret_cast<const uint8_t*>(old.bytes.get());
    const bool restored =
        writeAll(fd, {oldBytes, std::min(written, old.length)}, start) &&
        (start + static_cast<off_t>(written) <= st.st_size || truncateTo(fd, st.st_size)) &&
        (append || ::lseek(fd, start, SEEK_SET) == start) && syncFile(fd);
    return restored ? WriteOutcome::notWritten : WriteOutcome::notRestored;
}

// ---------------------------------------------------------------------------
// Replacing

// The temporary file beside the target, removed again unless it was renamed.
struct Temporary {
    int directory = -1;
    char name[NAME_MAX + 1] = {};
    Descriptor fd;
    bool exists = false;

    // False when it could not be removed; the target is untouched either way.
    bool remove() {
        fd.reset();
        if (exists && !removeFile(directory, name)) {
            return false;
        }
        exists = false;
        return true;
    }
};

// Names that differ from run to run, so that two runs beside each other do
// not keep colliding.
void temporaryName(const char* stem, unsigned tries, char (&name)[NAME_MAX + 1]) {
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(::getpid()) << 20) ^
                              (static_cast<unsigned long long>(tries) * 0x9E3779B97F4A7C15ULL);
    char suffix[kTempSuffixLength + 1] = {};
    for (int i = 0; i < kTempSuffixLength; ++i) {
        suffix[i] = digits[seed % (sizeof digits - 1)];
        seed /= sizeof digits - 1;
    }
    std::snprintf(name, sizeof name, ".%.*s.%s", static_cast<int>(kMaxTempStem), stem, suffix);
}

// Creates the temporary file with the given mode, which the umask and a
// default ACL of the directory then shape as they would the target's.
bool createTemporary(const Target& target, mode_t mode, Temporary* temp, Verdict* verdict) {
    temp->directory = target.directory.get();
    const char* stem = target.name;
    int interrupted = 0;
    *verdict = fail;
    for (unsigned tries = 0; tries < kMaxTempNames; ++tries) {
        temporaryName(stem, tries, temp->name);
        temp->fd.reset(::openat(temp->directory, temp->name,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode));
        if (temp->fd) {
            temp->exists = true;
            return true;
        }
        // A file system with short names: the target's name need not be in it.
        if (errno == ENAMETOOLONG && stem != kShortStem) {
            stem = kShortStem;
            continue;
        }
        *verdict = verdictFor(Step::createTemp, errno);
        if (*verdict != retry || (errno == EINTR && ++interrupted >= kMaxAttempts)) {
            break;
        }
    }
    if (*verdict == retry) {
        *verdict = fail;
    }
    return false;
}

// True when the call succeeded, at once or after an interruption; otherwise
// *verdict says what its failure means.
bool attempt(Step step, Verdict* verdict, const auto& call) {
    for (int i = 0; i < kMaxAttempts; ++i) {
        if (call() == 0) {
            return true;
        }
        *verdict = verdictFor(step, errno);
        if (*verdict != retry) {
            return false;
        }
    }
    *verdict = fail;
    return false;
}

// The flags first, since some (no copy-on-write, compression) take effect
// only on an empty file. A file system without flags has none to carry.
bool carryFlags(int from, int to, Verdict* verdict) {
    const auto known = [&](int fd, int* flags) {
        if (::ioctl(fd, FS_IOC_GETFLAGS, flags) == 0) {
            return true;
        }
        if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) {
            *verdict = verdictFor(Step::carry, errno);
        }
        return false;
    };
    *verdict = retry;
    int old = 0;
    int flags = 0;
    const bool oldKnown = known(from, &old);
    const bool newKnown = *verdict == retry && known(to, &flags);
    if (*verdict != retry) {
        return false;
    }
    if (!oldKnown || !newKnown) {
        // One file system: either both files have flags or neither has.
        *verdict = inPlace;
        return oldKnown == newKnown;
    }
    old &= kCarriedFlags;
    if ((flags & kCarriedFlags) == old) {
        return true;
    }
    int wanted = (flags & ~kCarriedFlags) | old;
    if (!attempt(Step::carry, verdict, [&] { return ::ioctl(to, FS_IOC_SETFLAGS, &wanted); })) {
        return false;
    }
    if (::ioctl(to, FS_IOC_GETFLAGS, &flags) != 0 || (flags & kCarriedFlags) != old) {
        *verdict = inPlace; // taken without a word, but not all of it
        return false;
    }
    return true;
}

// Every attribute the old file has, and none it has not: the ACL among them,
// and one that a default ACL of the directory gave the temporary file.
bool carryAttributes(int from, int to, Verdict* verdict, bool* hasAcl) {
    Memory oldNames;
    Memory newNames;
    ssize_t oldSize = 0;
    ssize_t newSize = 0;
    bool oldKnown = false;
    bool newKnown = false;
    if (!attributeNames(from, &oldNames, &oldSize, &oldKnown) ||
        !attributeNames(to, &newNames, &newSize, &newKnown)) {
        *verdict = verdictFor(Step::carry, errno);
        return false;
    }
    if (oldKnown != newKnown) {
        *verdict = inPlace; // one file system, two answers
        return false;
    }
    *hasAcl = listed(oldNames.get(), oldSize, kAccessAcl);
    for (const char* name = oldNames.get(); name < oldNames.get() + oldSize;
         name += std::strlen(name) + 1) {
        Memory value;
        ssize_t size = 0;
        if (!attributeValue(from, name, &value, &size)) {
            // Gone since it was listed: the file is changing under us, and
            // only writing it in place keeps whatever it now is.
            *verdict = errno == ENODATA ? inPlace : verdictFor(Step::carry, errno);
            return false;
        }
        if (!attempt(Step::carry, verdict, [&] {
                return ::fsetxattr(to, name, value.get(), static_cast<std::size_t>(size), 0);
            })) {
            return false;
        }
    }
    for (const char* name = newNames.get(); name < newNames.get() + newSize;
         name += std::strlen(name) + 1) {
        if (!listed(oldNames.get(), oldSize, name) && !attempt(Step::carry, verdict, [&] {
                return ::fremovexattr(to, name) == 0 || errno == ENODATA ? 0 : -1;
            })) {
            return false;
        }
    }
    return true;
}

// Whether the two files hold the same value of an attribute, or both none.
bool sameValue(int a, int b, const char* name, Verdict* verdict) {
    Memory values[2];
    ssize_t sizes[2] = {};
    bool has[2] = {};
    const int fds[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        has[i] = attributeValue(fds[i], name, &values[i], &sizes[i]);
        if (!has[i] && errno != ENODATA) {
            *verdict = verdictFor(Step::carry, errno);
            return false;
        }
    }
    *verdict = inPlace;
    if (has[0] != has[1]) {
        return false;
    }
    return !has[0] ||
           (sizes[0] == sizes[1] &&
            std::memcmp(values[0].get(), values[1].get(), static_cast<std::size_t>(sizes[0])) == 0);
}

// Owner and group, attributes, and the mode last: a write or a change of
// owner clears the set-ID bits and file capabilities, and the ACL's mask is
// the mode's group bits. Whatever the kernel took without a word but did
// not keep (a set-group-ID bit it dropped) means the file cannot be
// replaced as it is.
bool carryIdentity(const Target& target, int to, Verdict* verdict) {
    const struct stat& old = target.st;
    struct stat now {};
    if (::fstat(to, &now) != 0) {
        *verdict = fail;
        return false;
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        !attempt(Step::carry, verdict, [&] { return ::fchown(to, old.st_uid, old.st_gid); })) {
        return false;
    }
    bool hasAcl = false;
    if (!carryAttributes(target.file.get(), to, verdict, &hasAcl) ||
        !attempt(Step::carry, verdict, [&] { return ::fchmod(to, old.st_mode & 07777); })) {
        return false;
    }
    if (::fstat(to, &now) != 0) {
        *verdict = fail;
        return false;
    }
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
        (now.st_mode & 07777) != (old.st_mode & 07777)) {
        *verdict = inPlace;
        return false;
    }
    // The mode was given after the ACL, and its group bits are the ACL's mask.
    return !hasAcl || sameValue(target.file.get(), to, kAccessAcl, verdict);
}

// In an append-only or immutable directory a temporary file could be
// created but never renamed nor removed.
enum class Renames { allowed, forbidden, unknown };

Renames renamesIn(int directory) {
    struct statx st {};
    if (::statx(directory, "", AT_EMPTY_PATH, 0, &st) != 0) {
        return Renames::unknown;
    }
    return (st.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0
               ? Renames::forbidden
               : Renames::allowed;
}

// The rename is done; making it durable is best effort.
void syncDirectory(int directory) {
    const Descriptor sync(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync) {
        ::fsync(sync.get());
    }
}

// The bytes into the temporary file, synchronised and closed.
bool fill(Temporary& temp, std::span<const uint8_t> bytes) {
    if (!writeAll(temp.fd.get(), bytes)) {
        return false;
    }
    const bool synced = syncFile(temp.fd.get());
    return temp.fd.close() && synced;
}

WriteOutcome afterGivingUp(Verdict verdict, Target& target, std::span<const uint8_t> bytes) {
    switch (verdict) {
    case inPlace:
        releaseSignals(); // nothing of the output has changed yet
        return writeInPlace(target, bytes, false);
    case notOpened:
        return WriteOutcome::notOpened;
    default:
        return WriteOutcome::notWritten;
    }
}

WriteOutcome replaceExisting(Target& target, std::span<const uint8_t> bytes) {
    const Renames renames = renamesIn(target.directory.get());
    const Answer whole = seesFilesWhole();
    if (renames == Renames::unknown || whole == Answer::unknown) {
        return WriteOutcome::notWritten;
    }
    // More than one link: a replacement would leave the others behind.
    if (target.inProc || target.st.st_nlink > 1 || whole == Answer::no ||
        renames == Renames::forbidden) {
        return writeInPlace(target, bytes, false);
    }
    holdSignals();
    Temporary temp;
    Verdict verdict = fail;
    if (!createTemporary(target, 0600, &temp, &verdict)) {
        return afterGivingUp(verdict, target, bytes);
    }
    // Any failure from here on removes the temporary file first.
    const auto giveUp = [&](Verdict v) {
        return temp.remove() ? afterGivingUp(v, target, bytes) : WriteOutcome::notWritten;
    };
    if (!carryFlags(target.file.get(), temp.fd.get(), &verdict)) {
        return giveUp(verdict);
    }
    if (!writeAll(temp.fd.get(), bytes)) {
        return giveUp(fail);
    }
    if (!carryIdentity(target, temp.fd.get(), &verdict)) {
        return giveUp(verdict);
    }
    const bool synced = syncFile(temp.fd.get());
    if (!temp.fd.close() || !synced) {
        return giveUp(fail);
    }
    if (!attempt(Step::rename, &verdict, [&] {
            return ::renameat(temp.directory, temp.name, temp.directory, target.name);
        })) {
        return giveUp(verdict);
    }
    temp.exists = false;
    syncDirectory(target.directory.get());
    return WriteOutcome::written;
}

// A new file, created where open(O_CREAT) would create it and with what it
// would give it. False when a file appeared at the name meanwhile: that one
// is then an existing file, not to be replaced blindly.
bool createInPlace(Target& target, std::span<const uint8_t> bytes, WriteOutcome* outcome) {
    holdSignals();
    target.file.reset(retrying([&] {
        return ::openat(target.directory.get(), target.name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    }));
    if (!target.file) {
        *outcome = WriteOutcome::notOpened;
        return errno != EEXIST;
    }
    if (::fstat(target.file.get(), &target.st) != 0) {
        target.file.reset();
        *outcome = removeFile(target.directory.get(), target.name) ? WriteOutcome::notWritten
                                                                   : WriteOutcome::notRestored;
        return true;
    }
    *outcome = writeInPlace(target, bytes, true);
    return true;
}

// Puts the finished temporary file at the name, unless something is there.
bool linkNew(Temporary& temp, const Target& target, Verdict* verdict, bool* appeared) {
    const int dir = temp.directory;
    if (attempt(Step::rename, verdict,
                [&] { return ::renameat2(dir, temp.name, dir, target.name, RENAME_NOREPLACE); })) {
        temp.exists = false;
        return true;
    }
    // File systems that take no flags (NFS) still refuse a link over a name.
    if (errno == EINVAL && attempt(Step::rename, verdict,
                                   [&] { return ::linkat(dir, temp.name, dir, target.name, 0); })) {
        temp.remove(); // at worst a second name of the new file stays
        return true;
    }
    *appeared = errno == EEXIST;
    return false;
}

enum class Unnamed { written, refused, failed, appeared, unavailable };

// A new file is made without a name and named only once it is whole: no
// failure and no kill leaves anything of it behind, and link(2) takes no
// name that a file took meanwhile. Naming a descriptor takes a privilege;
// its /proc link does not.
Unnamed createUnnamed(Target& target, std::span<const uint8_t> bytes) {
    const int dir = target.directory.get();
    const Descriptor fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return Unnamed::unavailable; // a file system or kernel without such files
        }
        const bool refused = errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT;
        return refused ? Unnamed::refused : Unnamed::failed;
    }
    if (!writeAll(fd.get(), bytes) || !syncFile(fd.get())) {
        return Unnamed::failed;
    }
    char self[32];
    if (::linkat(fd.get(), "", dir, target.name, AT_EMPTY_PATH) != 0 &&
        (errno != ENOENT || (std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get()),
                             ::linkat(AT_FDCWD, self, dir, target.name, AT_SYMLINK_FOLLOW) != 0))) {
        return errno == EEXIST   ? Unnamed::appeared
               : errno == ENOENT ? Unnamed::unavailable // no /proc to name it through
                                 : Unnamed::failed;
    }
    syncDirectory(dir);
    return Unnamed::written;
}

// Without unnamed files, through a temporary file and a rename that
// replaces nothing.
bool createThroughTemporary(Target& target, std::span<const uint8_t> bytes, WriteOutcome* outcome) {
    // In an append-only directory a name, once made, stays.
    if (renamesIn(target.directory.get()) != Renames::allowed) {
        *outcome = WriteOutcome::notWritten;
        return true;
    }
    Temporary temp;
    Verdict verdict = fail;
    if (!createTemporary(target, 0666, &temp, &verdict)) {
        if (verdict == inPlace) {
            return createInPlace(target, bytes, outcome);
        }
        *outcome = verdict == notOpened ? WriteOutcome::notOpened : WriteOutcome::notWritten;
        return true;
    }
    bool appeared = false;
    if (fill(temp, bytes) && linkNew(temp, target, &verdict, &appeared)) {
        syncDirectory(target.directory.get());
        *outcome = WriteOutcome::written;
        return true;
    }
    if (!temp.remove()) {
        *outcome = WriteOutcome::notWritten;
        return true;
    }
    if (appeared) {
        return false;
    }
    if (verdict == inPlace) {
        return createInPlace(target, bytes, outcome);
    }
    *outcome = WriteOutcome::notWritten;
    return true;
}

// A new file, with what open(O_CREAT, 0666) would give it. False when a file
// appeared at the name meanwhile: that one is then an existing file, not to
// be replaced blindly.
bool createNew(Target& target, std::span<const uint8_t> bytes, WriteOutcome* outcome) {
    holdSignals();
    switch (createUnnamed(target, bytes)) {
    case Unnamed::written:
        *outcome = WriteOutcome::written;
        return true;
    case Unnamed::refused:
        *outcome = WriteOutcome::notOpened;
        return true;
    case Unnamed::failed:
        *outcome = WriteOutcome::notWritten;
        return true;
    case Unnamed::appeared:
        return false;
    case Unnamed::unavailable:
        break;
    }
    return createThroughTemporary(target, bytes, outcome);
}

} // namespace

WriteOutcome writeFileSafely(const char* path, std::span<const uint8_t> bytes) {
    // A file that appears at a new file's name is looked at again, as existing.
    for (int round = 0; round < kMaxAttempts; ++round) {
        Target target;
        if (!findTarget(path, &target)) {
            return WriteOutcome::notOpened;
        }
        switch (target.kind) {
        case TargetKind::changed:
            break;
        case TargetKind::ownDescriptor:
            return writeDescriptor(target.descriptor, bytes);
        case TargetKind::existing:
            if (!S_ISREG(target.st.st_mode)) {
                return writeStream(target.file, bytes);
            }
            return replaceExisting(target, bytes);
        case TargetKind::absent: {
            WriteOutcome outcome = WriteOutcome::notWritten;
            if (createNew(target, bytes, &outcome)) {
                return outcome;
            }
            releaseSignals(); // nothing was made: the next look may wait again
            break;
        }
        }
    }
    return WriteOutcome::notOpened; // it kept changing: nothing was written
}

bool namesFileOf(const char* path, int fd) {
    struct stat named {};
    struct stat open {};
    const int spelled = spelledDescriptor(path);
    const int found = spelled >= 0 ? ::fstat(spelled, &named) : ::stat(path, &named);
    return found == 0 && ::fstat(fd, &open) == 0 && sameFile(named, open);
}
