// SPDX-License-Identifier: MIT
#include "safewrite.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kMaxSymlinkDepth = 40;
// A call interrupted this often in a row, or a cleanup that keeps failing, is given up.
constexpr int kMaxAttempts = 3;
constexpr int kMaxTempNames = 100;
// Keeps the temporary name within NAME_MAX, or a shorter one where needed.
constexpr std::size_t kMaxTempStem = 200;
constexpr const char* kShortStem = "edidtrim";

// ---------------------------------------------------------------------------
// What a failed step of the replacement means. This table is the whole
// policy: an errno it does not list fails the write and leaves the target as
// it was. "inPlace" is kept for what the target is, never for trouble with
// the storage: a full disk, a quota, an I/O error or exhausted descriptors
// or memory must not lead to the riskier in-place write.

enum class Verdict {
    retry,     // transient: the same step again
    inPlace,   // the target cannot be replaced: write it in place
    notOpened, // the output cannot even be created
    fail,      // the write fails; the target stays untouched
};

struct ErrnoRule {
    int err;
    Verdict createTemp; // opening the directory, creating the temporary file
    Verdict setMode;    // giving the temporary file the target's permission bits
    Verdict rename;     // renaming it over the target
};

using enum Verdict;

constexpr ErrnoRule kReplaceRules[] = {
    {EINTR, retry, retry, retry},
    {EEXIST, retry, fail, fail}, // a temporary name in use: another name
    // No file may be created there (read-only directory, debugfs, sysfs), the
    // file system or a security module refuses modes or the rename, a sticky
    // directory protects another user's file.
    {EACCES, inPlace, inPlace, inPlace},
    {EPERM, inPlace, inPlace, inPlace},
    {EOPNOTSUPP, inPlace, inPlace, inPlace},
    {ENOSYS, inPlace, inPlace, inPlace},
    {EROFS, inPlace, fail, fail}, // the target itself may be a writable bind mount
    {EBUSY, fail, fail, inPlace}, // the target is a mount point
    {EXDEV, fail, fail, inPlace}, // the target lives on a mount of its own
    // The directory is not there: nor can the output be. (A temporary name
    // too long for its file system is first tried again with a short stem.)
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

enum class Step { createTemp, setMode, rename };

Verdict verdictFor(Step step, int err) {
    for (const ErrnoRule& rule : kReplaceRules) {
        if (rule.err == err) {
            switch (step) {
            case Step::createTemp:
                return rule.createTemp;
            case Step::setMode:
                return rule.setMode;
            case Step::rename:
                return rule.rename;
            }
        }
    }
    return fail;
}

// ---------------------------------------------------------------------------
// Small helpers

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // The close whose result counts.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Runs a call that fails with -1 and errno, again while it is interrupted.
template <typename Call> auto retrying(Call call) {
    auto result = call();
    for (int i = 1; i < kMaxAttempts && result == -1 && errno == EINTR; ++i) {
        result = call();
    }
    return result;
}

// Goes on after partial writes; *done tells how far it got. From the
// descriptor's offset, which is the start for a fresh descriptor, or with
// pwrite from the start of the file.
bool writeAll(int fd, std::span<const uint8_t> bytes, bool fromStart = false,
              std::size_t* done = nullptr) {
    std::size_t count = 0;
    int interrupted = 0;
    bool ok = true;
    while (count < bytes.size()) {
        const uint8_t* p = bytes.data() + count;
        const std::size_t left = bytes.size() - count;
        const ssize_t n =
            fromStart ? ::pwrite(fd, p, left, static_cast<off_t>(count)) : ::write(fd, p, left);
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

// A file that cannot be synchronised (debugfs, some pseudo file systems) has
// nothing to flush, which is not a failure.
bool syncFile(int fd) {
    if (retrying([&] { return ::fsync(fd); }) == 0) {
        return true;
    }
    return errno == EINVAL || errno == EROFS;
}

bool truncateTo(int fd, std::size_t length) {
    return retrying([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) == 0;
}

bool removeFile(int directory, const char* name) {
    for (int i = 0; i < kMaxAttempts; ++i) {
        if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) {
            return true;
        }
    }
    return false;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// While the target may be half written (a temporary file exists, or a
// regular file is being overwritten), signals wait until it is whole again;
// and a file size limit fails the write rather than killing the process.
class WriteSignalGuard {
  public:
    explicit WriteSignalGuard(bool holdSignals) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &oldSizeAction_);
        sigset_t held;
        sigemptyset(&held);
        if (holdSignals) {
            sigfillset(&held);
            // Faults are not held: blocking them would not stop them anyway.
            for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGXFSZ}) {
                sigdelset(&held, sig);
            }
        }
        sigprocmask(SIG_BLOCK, &held, &oldMask_);
    }
    ~WriteSignalGuard() {
        sigaction(SIGXFSZ, &oldSizeAction_, nullptr);
        sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    WriteSignalGuard(const WriteSignalGuard&) = delete;
    WriteSignalGuard& operator=(const WriteSignalGuard&) = delete;

  private:
    struct sigaction oldSizeAction_ {};
    sigset_t oldMask_{};
};

// ---------------------------------------------------------------------------
// Where the bytes go

enum class TargetKind {
    inPlace,         // a device, FIFO, directory or open descriptor: the path as given
    replaceExisting, // a regular file
    replaceNew,      // nothing there yet
    notOpened,       // the path cannot be examined
};

struct Target {
    TargetKind kind = TargetKind::notOpened;
    std::string path; // symbolic links followed
    struct stat st {};
};

// These name an open descriptor (a shell redirection, maybe of a deleted
// file): replacing whatever they resolve to would miss it.
bool namesDescriptor(std::string_view p) {
    return p.starts_with("/proc/") || p.starts_with("/dev/fd/") || p == "/dev/stdout" ||
           p == "/dev/stderr";
}

// However it is spelt: a link in /proc (/proc/self/fd/N, whatever leads
// there) reads as "pipe:[N]" or "/f (deleted)", not as a path.
bool onProc(const std::string& link) {
    struct statfs fs {};
    return ::statfs(directoryOf(link).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows symbolic links by reading them, and nothing else: the directories
// on the way are the kernel's business, so a directory the user may search
// but not read does not matter.
Target findTarget(const char* path) {
    Target target;
    std::string current = path;
    char link[PATH_MAX];
    for (int depth = 0; depth < kMaxSymlinkDepth; ++depth) {
        if (namesDescriptor(current)) {
            target.kind = TargetKind::inPlace;
            target.path = path;
            return target;
        }
        if (::lstat(current.c_str(), &target.st) != 0) {
            if (errno == ENOENT) {
                target.kind = TargetKind::replaceNew;
                target.path = current;
            }
            return target;
        }
        if (S_ISREG(target.st.st_mode)) {
            target.kind = TargetKind::replaceExisting;
            target.path = current;
            return target;
        }
        if (!S_ISLNK(target.st.st_mode) || onProc(current)) {
            target.kind = TargetKind::inPlace;
            target.path = path;
            return target;
        }
        const ssize_t n = ::readlink(current.c_str(), link, sizeof link);
        if (n <= 0) {
            return target;
        }
        const std::string next(link, static_cast<std::size_t>(n));
        current = next[0] == '/' ? next : directoryOf(current) + "/" + next;
    }
    return target;
}

// ---------------------------------------------------------------------------
// Writing in place

// Opened without truncation; created only when absent, so that a failure
// knows whether to remove it.
int openInPlace(const std::string& path, bool* created) {
    for (int i = 0; i < kMaxAttempts; ++i) {
        int fd = retrying([&] { return ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); });
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        fd = retrying([&] {
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        });
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// The old bytes, read through a second descriptor of the same file. A file
// that may be written but not read cannot be kept, so it counts as one that
// cannot be opened.
WriteOutcome readOldBytes(const std::string& path, const struct stat& st,
                          std::unique_ptr<uint8_t[]>* old, std::size_t* length) {
    const Descriptor in(
        retrying([&] { return ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
    if (!in) {
        return errno == EACCES || errno == EPERM ? WriteOutcome::notOpened
                                                 : WriteOutcome::notWritten;
    }
    struct stat inSt {};
    if (::fstat(in.get(), &inSt) != 0 || inSt.st_dev != st.st_dev || inSt.st_ino != st.st_ino) {
        return WriteOutcome::notWritten;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    old->reset(new (std::nothrow) uint8_t[size]);
    if (!*old) {
        return WriteOutcome::notWritten;
    }
    std::size_t done = 0;
    int interrupted = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(in.get(), old->get() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR && ++interrupted < kMaxAttempts) {
            continue;
        }
        if (n < 0) {
            return WriteOutcome::notWritten;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
        interrupted = 0;
    }
    *length = done;
    return WriteOutcome::written;
}

bool withinSizeLimit(std::size_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    return size <= limit.rlim_cur;
}

// Reserves the space without changing the size, where the file system can.
bool reserveSpace(int fd, std::size_t size) {
    if (size == 0) {
        return true;
    }
    if (retrying([&] {
            return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
        }) == 0) {
        return true;
    }
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV;
}

// Devices and FIFOs: what went out cannot be taken back.
WriteOutcome writeStream(Descriptor& fd, std::span<const uint8_t> bytes) {
    const bool wrote = writeAll(fd.get(), bytes);
    const bool closed = fd.close();
    return wrote && closed ? WriteOutcome::written : WriteOutcome::notWritten;
}

WriteOutcome writeInPlace(const std::string& path, std::span<const uint8_t> bytes) {
    bool created = false;
    Descriptor fd(openInPlace(path, &created));
    if (!fd) {
        return WriteOutcome::notOpened;
    }
    // Removes what this run created, when it fails before writing.
    const auto fail = [&] {
        fd.reset();
        if (created && !removeFile(AT_FDCWD, path.c_str())) {
            return WriteOutcome::notRestored;
        }
        return WriteOutcome::notWritten;
    };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail();
    }
    if (!S_ISREG(st.st_mode)) {
        const WriteSignalGuard guard(false);
        return writeStream(fd, bytes);
    }

    // A regular file: nothing of the old file changes until everything that
    // can be checked has been, and every later failure puts it back.
    const WriteSignalGuard guard(true);
    std::unique_ptr<uint8_t[]> old;
    std::size_t oldLength = 0;
    if (st.st_size > 0) {
        const WriteOutcome read = readOldBytes(path, st, &old, &oldLength);
        if (read != WriteOutcome::written) {
            fail();
            return read;
        }
    }
    // Putting the old bytes back must fit under the limit as well.
    if (!withinSizeLimit(std::max(bytes.size(), oldLength)) ||
        !reserveSpace(fd.get(), bytes.size())) {
        return fail();
    }
    // The restore needs a descriptor even when the checked close fails.
    Descriptor spare(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!spare) {
        return fail();
    }
    // Overwritten from the start, cut to length only once the data is there:
    // a debugfs override takes each write as a whole EDID.
    std::size_t written = 0;
    const bool shorter = bytes.size() < oldLength;
    bool ok = writeAll(fd.get(), bytes, false, &written);
    const bool truncated = ok && shorter;
    ok = ok && (!shorter || truncateTo(fd.get(), bytes.size())) && syncFile(fd.get());
    ok = fd.close() && ok;
    if (ok) {
        return WriteOutcome::written;
    }
    if (created) {
        spare.reset();
        return removeFile(AT_FDCWD, path.c_str()) ? WriteOutcome::notWritten
                                                  : WriteOutcome::notRestored;
    }
    if (written == 0 && !truncated) {
        return WriteOutcome::notWritten; // nothing reached the file
    }
    struct stat now {};
    if (oldLength == 0 && ::fstat(spare.get(), &now) == 0 && now.st_size == 0) {
        return WriteOutcome::notWritten; // a file that keeps nothing, such as debugfs
    }
    // What the new bytes covered, or all of it once the tail was cut.
    const std::size_t restore = truncated ? oldLength : std::min(written, oldLength);
    const bool lengthChanged = truncated || written > oldLength;
    const bool restored = writeAll(spare.get(), {old.get(), restore}, true) &&
                          (!lengthChanged || truncateTo(spare.get(), oldLength)) &&
                          syncFile(spare.get());
    return restored ? WriteOutcome::notWritten : WriteOutcome::notRestored;
}

// ---------------------------------------------------------------------------
// Replacing

// Names that differ from run to run, so that two runs beside each other do
// not keep colliding.
std::string temporaryName(const std::string& stem, unsigned tries) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(::getpid()) << 20) ^
                              (static_cast<unsigned long long>(tries) * 0x9E3779B97F4A7C15ULL);
    std::string name = "." + stem + ".";
    for (int i = 0; i < 6; ++i) {
        name += digits[seed % (sizeof digits - 1)];
        seed /= sizeof digits - 1;
    }
    return name;
}

// Creates the temporary file in the directory; -1 with the verdict on failure.
int createTemporary(int directory, std::string stem, std::string* name, Verdict* verdict) {
    int interrupted = 0;
    for (unsigned tries = 0; tries < kMaxTempNames; ++tries) {
        *name = temporaryName(stem, tries);
        const int fd = ::openat(directory, name->c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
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
    return -1;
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

WriteOutcome outcomeOf(Verdict verdict, const std::string& path, std::span<const uint8_t> bytes) {
    switch (verdict) {
    case inPlace:
        return writeInPlace(path, bytes);
    case notOpened:
        return WriteOutcome::notOpened;
    default:
        return WriteOutcome::notWritten;
    }
}

WriteOutcome replaceFile(const Target& target, std::span<const uint8_t> bytes) {
    // A file the user may not write is refused, as opening it would be,
    // rather than replaced because the directory happens to allow it.
    if (target.kind == TargetKind::replaceExisting &&
        ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
        return WriteOutcome::notOpened;
    }
    const std::string name = nameOf(target.path);
    if (name.empty()) {
        return WriteOutcome::notOpened;
    }
    const Descriptor directory(retrying([&] {
        return ::open(directoryOf(target.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!directory) {
        return outcomeOf(verdictFor(Step::createTemp, errno), target.path, bytes);
    }
    // In an append-only or immutable directory a temporary file could be
    // created but never renamed nor removed.
    struct statx dirStatus {};
    if (::statx(directory.get(), "", AT_EMPTY_PATH, 0, &dirStatus) == 0 &&
        (dirStatus.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
        return writeInPlace(target.path, bytes);
    }

    Verdict verdict = fail;
    std::string temp;
    std::optional<WriteSignalGuard> guard;
    guard.emplace(true);
    Descriptor fd(createTemporary(directory.get(), name.substr(0, kMaxTempStem), &temp, &verdict));
    if (!fd) {
        guard.reset();
        return outcomeOf(verdict, target.path, bytes);
    }
    // Any failure from here on removes the temporary file first.
    const auto giveUp = [&](Verdict v) {
        fd.reset();
        const bool removed = removeFile(directory.get(), temp.c_str());
        guard.reset();
        if (!removed) {
            return WriteOutcome::notWritten; // the target itself is untouched
        }
        return outcomeOf(v, target.path, bytes);
    };

    if (!writeAll(fd.get(), bytes)) {
        return giveUp(fail);
    }
    // Owner and bits after the data, since a write clears the set-user-ID bit.
    if (target.kind == TargetKind::replaceExisting &&
        ::fchown(fd.get(), target.st.st_uid, target.st.st_gid) != 0) {
        // Only privileged users can give a file away; the bits are what matter.
    }
    const mode_t mode = target.kind == TargetKind::replaceExisting ? (target.st.st_mode & 07777)
                                                                   : (0666 & ~currentUmask());
    if (!attempt(Step::setMode, &verdict, [&] { return ::fchmod(fd.get(), mode); })) {
        return giveUp(verdict);
    }
    bool ok = syncFile(fd.get());
    ok = fd.close() && ok;
    if (!ok) {
        return giveUp(fail);
    }
    if (!attempt(Step::rename, &verdict, [&] {
            return ::renameat(directory.get(), temp.c_str(), directory.get(), name.c_str());
        })) {
        return giveUp(verdict);
    }
    // The rename is done; making it durable is best effort.
    const Descriptor sync(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync) {
        ::fsync(sync.get());
    }
    return WriteOutcome::written;
}

} // namespace

WriteOutcome writeFileSafely(const char* path, std::span<const uint8_t> bytes) {
    const Target target = findTarget(path);
    switch (target.kind) {
    case TargetKind::notOpened:
        return WriteOutcome::notOpened;
    case TargetKind::inPlace:
        return writeInPlace(target.path, bytes);
    case TargetKind::replaceExisting:
    case TargetKind::replaceNew:
        break;
    }
    return replaceFile(target, bytes);
}
