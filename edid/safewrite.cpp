// SPDX-License-Identifier: MIT
#include "safewrite.h"

#include "handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace {

constexpr int kLockPollMs = 10;
constexpr int kMaxLinks = 40; // as the kernel follows them
constexpr int kRounds = 3;    // a name that keeps changing is given up
constexpr int kTemporaryNames = 100;
constexpr int kMaxTemporaryStem = NAME_MAX - 16;
// A directory where a name, once made, can be neither renamed nor removed.
constexpr uint64_t kNamesStay = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;

// The inode flags that chattr sets and a replacement would lose. Immutable
// and append-only cannot be on a file that opened for writing; the others
// (extents, inline data, encryption, verity) belong to the file system.
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                              FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_NOCOW_FL | FS_PROJINHERIT_FL;

using Memory = std::unique_ptr<char[], FreeMemory>;

// What the call that failed was doing, for what its errno means.
enum class Step {
    look,    // reading the names on the way to the file
    open,    // opening the file at its name
    replace, // making, giving or renaming a replacement
    name,    // giving a new file its name
};

// What an errno means for the output. A name that moved or is taken: look
// again. Only what the file or its place is leads to writing in place: no
// file can be made there (a read-only directory, debugfs, sysfs, /proc), an
// owner, group or attribute cannot be given, a mount point or another mount
// is in the way. Everything else, a full disk, a quota, an I/O error, memory
// or descriptors among it, fails the write and leaves the file as it was.
// Beside their calls, and nowhere else, are read: nothing at the name
// (ENOENT: a new file; after the exchange: not written), a lock or lease
// held (EAGAIN), a file that opens only for writing (EACCES), a temporary
// name taken (EEXIST), an attribute already gone (ENODATA), a descriptor
// number not in use (EBADF), and what says that the file system lacks a
// feature (no positioned write, no sync, no chattr flags, no unnamed files,
// no flags to rename, no /proc link).
WriteOutcome judged(Step step, int err) {
    switch (step) {
    case Step::look:
        // EINVAL: a name read as a link is none by now.
        return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EINVAL
                   ? WriteOutcome::again
                   : WriteOutcome::notWritten;
    case Step::open:
        return err == ENOENT || err == ELOOP ? WriteOutcome::again : WriteOutcome::notOpened;
    case Step::name:
        return err == EEXIST ? WriteOutcome::again : WriteOutcome::notWritten;
    case Step::replace:
        break;
    }
    constexpr int kInPlace[] = {EACCES, EPERM,  EROFS,   ENOENT, EOPNOTSUPP, ENOSYS,
                                EINVAL, ENOTTY, ENODATA, ERANGE, EBUSY,      EXDEV};
    return std::ranges::find(kInPlace, err) != std::end(kInPlace) ? WriteOutcome::inPlace
                                                                  : WriteOutcome::notWritten;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What one call has done so far; each call starts from a cleared one.
struct CallState {
    // A name beside the output that may still hold a file of this call: the
    // caller says so. Once there is one, nothing more is tried.
    LeftoverName leftover;
    bool held; // signals, with the mask from before in `before`
    sigset_t before;
};
constinit CallState state{};

void noteLeftover(const char* name) {
    if (state.leftover[0] == '\0') {
        const std::size_t length = strnlen(name, NAME_MAX);
        std::memcpy(state.leftover, name, length);
        state.leftover[length] = '\0';
    }
}

// ---------------------------------------------------------------------------
// Signals

// What a write itself may raise, a vanished reader or a file size limit,
// fails the write instead of ending the run; with `all`, every signal that
// can be held is, so that the caller's message and status are the last word.
void holdSignals(bool all) {
    if (state.held) {
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGXFSZ);
    if (!all) {
        sigprocmask(SIG_BLOCK, &set, nullptr);
        return;
    }
    sigfillset(&set);
    // Faults are not held: blocking them would not stop them anyway.
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        sigdelset(&set, sig);
    }
    state.held = sigprocmask(SIG_BLOCK, &set, &state.before) == 0;
}

// Only while nothing of the output has changed, before a wait.
void releaseSignals() {
    if (state.held) {
        sigprocmask(SIG_SETMASK, &state.before, nullptr);
        state.held = false;
    }
}

// ---------------------------------------------------------------------------
// Bytes

// From the descriptor's offset, or from `at`; *done tells how far it got.
WriteOutcome writeBytes(int fd, const ByteSource& bytes, off_t at, std::size_t* done) {
    *done = 0;
    while (*done < bytes.size) {
        const iovec* pieces = nullptr;
        const int n = bytes.pieces(bytes.source, *done, &pieces);
        ssize_t wrote = at < 0 ? ::writev(fd, pieces, n)
                               : ::pwritev(fd, pieces, n, at + static_cast<off_t>(*done));
        // seq_file files (debugfs, /proc) take no positioned write; the
        // descriptor's own offset is where the write was to go.
        if (wrote < 0 && errno == ESPIPE && at >= 0 &&
            ::lseek(fd, 0, SEEK_CUR) == at + static_cast<off_t>(*done)) {
            at = -1;
            wrote = ::writev(fd, pieces, n);
        }
        if (wrote <= 0) {
            return WriteOutcome::notWritten;
        }
        *done += static_cast<std::size_t>(wrote);
    }
    return WriteOutcome::written;
}

// All of size bytes from `at` on, written, or read into bytes (*length of
// them: a read stops at the end of the file).
WriteOutcome transfer(bool write, int fd, char* bytes, std::size_t size, off_t at,
                      std::size_t* length) {
    for (*length = 0; *length < size;) {
        const off_t from = at + static_cast<off_t>(*length);
        const ssize_t n = write ? ::pwrite(fd, bytes + *length, size - *length, from)
                                : ::pread(fd, bytes + *length, size - *length, from);
        if (n < 0 || (n == 0 && write)) {
            return WriteOutcome::notWritten;
        }
        if (n == 0) {
            break;
        }
        *length += static_cast<std::size_t>(n);
    }
    return WriteOutcome::written;
}

// A file that cannot be synchronised (debugfs, some pseudo file systems) has
// nothing to flush, which is not a failure.
WriteOutcome syncFile(int fd) {
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? WriteOutcome::written
                                                                 : WriteOutcome::notWritten;
}

// The rename is done; making it durable is all that is left.
void syncDirectory(int directory) {
    const Descriptor sync(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync) {
        ::fsync(sync.get());
    }
}

// "/proc/self/fd/N", the path that reaches the open file itself. Made by
// hand: printf's machinery is pages of code that each run would fault in.
using SelfPath = char[32];

void selfPath(int fd, SelfPath& text) {
    constexpr char prefix[] = "/proc/self/fd/";
    std::memcpy(text, prefix, sizeof prefix - 1);
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10) {
        digits[n++] = static_cast<char>('0' + v % 10);
    }
    char* p = text + sizeof prefix - 1;
    while (n > 0) {
        *p++ = digits[--n];
    }
    *p = '\0';
}

// ---------------------------------------------------------------------------
// The output, as the kernel resolved it

struct Output {
    const char* path = nullptr; // as the caller gave it
    Descriptor file;  // O_PATH
    struct stat st {};
    Descriptor directory; // O_PATH; where it lives, once confirmed
    char name[NAME_MAX + 1] = {};
};

// Whether the kernel may reach path through a magic link (/dev/stdout,
// /proc/self/fd/N, /proc/<pid>/cwd): it opens, but not without them. Where
// the kernel cannot say (no openat2, as under some seccomp filters), a
// descriptor of this process that has the file is written through: that
// loses nothing, where replacing the file would lose what came before.
bool throughMagicLink(const char* path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const Descriptor fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
    return !fd;
}

// A pipe, socket or FIFO that no directory holds (another process's,
// reached through its magic link). A FIFO with a name is not one: only at
// its name can the kernel judge it.
bool nameless(const struct stat& st, int fd) {
    struct statfs fs {};
    return (S_ISFIFO(st.st_mode) && st.st_nlink == 0) ||
           (::fstatfs(fd, &fs) == 0 && (fs.f_type == PIPEFS_MAGIC || fs.f_type == SOCKFS_MAGIC));
}

constexpr int kCannotTell = -2;

// The descriptor of this process that has the file st open, a writable one
// first; -1 when none has, kCannotTell when a descriptor gave no answer.
// Every one the kernel lists, whatever its number: one opened before the
// soft limit was lowered lies above it. (Only a path through a magic link
// asks, so /proc is there.)
int ownDescriptor(const struct stat& st) {
    const Descriptor list(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    alignas(dirent64) char entries[2048];
    int found = -1;
    for (ssize_t size = 0, at = 0;; at += reinterpret_cast<dirent64*>(entries + at)->d_reclen) {
        if (at == size) {
            size = list ? ::getdents64(list.get(), entries, sizeof entries) : -1;
            at = 0;
            if (size <= 0) {
                return size == 0 ? found : kCannotTell;
            }
        }
        const char* name = reinterpret_cast<dirent64*>(entries + at)->d_name;
        int fd = 0;
        for (; *name >= '0' && *name <= '9'; ++name) {
            fd = fd * 10 + (*name - '0');
        }
        if (*name != '\0' || fd == list.get()) {
            continue; // "." and "..", and the list itself
        }
        const int flags = ::fcntl(fd, F_GETFL);
        struct stat there {};
        if ((flags < 0 && errno != EBADF) || (flags >= 0 && ::fstat(fd, &there) != 0)) {
            return kCannotTell;
        }
        if (flags < 0 || (flags & O_PATH) != 0) {
            continue; // closed by now
        }
        if (!sameFile(there, st)) {
            continue;
        }
        if ((flags & O_ACCMODE) != O_RDONLY) {
            return fd;
        }
        found = found < 0 ? fd : found;
    }
}

// The directory of path (from `at`) as the kernel finds it on the way to the
// name (with "/." appended, its last link is judged as one on the way), and
// the name.
WriteOutcome openDirectoryOf(int at, const char* path, Descriptor* directory,
                             char (&name)[NAME_MAX + 1]) {
    const char* slash = std::strrchr(path, '/');
    const char* last = slash != nullptr ? slash + 1 : path;
    const std::size_t length = std::strlen(last);
    const auto dirLength = static_cast<std::size_t>(last - path);
    if (length == 0 || length > NAME_MAX || dirLength >= PATH_MAX) {
        return WriteOutcome::notOpened;
    }
    std::memcpy(name, last, length + 1);
    // A long path in static room: a page of stack or data costs a run a page fault.
    char shortText[256];
    static char longText[PATH_MAX + 2];
    char* text = dirLength + 2 <= sizeof shortText ? shortText : longText;
    std::memcpy(text, path, dirLength);
    std::memcpy(text + dirLength, ".", 2);
    directory->reset(::openat(at, text, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return *directory ? WriteOutcome::written : WriteOutcome::notOpened;
}

// Whether that name in that directory is the opened file itself.
bool holds(int directory, const char* name, const struct stat& st) {
    struct stat there {};
    return ::fstatat(directory, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(there, st);
}

// Removes the name only while it is that file: ok when removed, again when
// another has taken the name. Otherwise (no answer, or no file there twice,
// which a failing file system may say as well) the name is noted as one that
// may stay. Tried twice, since a failure here costs a stray file, not the
// output.
WriteOutcome removeIfHolds(int directory, const char* name, const struct stat& st) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat there {};
        if (::fstatat(directory, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!sameFile(there, st)) {
            return WriteOutcome::again;
        }
        if (::unlinkat(directory, name, 0) == 0) {
            return WriteOutcome::written;
        }
    }
    noteLeftover(name);
    return WriteOutcome::notWritten;
}

// Where the kernel finds the file, as open(path) does: the path's own
// directory, and where its last name is a link, the directory that the
// link's text leads to, and so on. Each name is read where it is (no /proc
// is needed), and the last must hold the opened file itself; a name that no
// longer does means that something moved: look again.
WriteOutcome locate(Output* out, const char* path) {
    if (openDirectoryOf(AT_FDCWD, path, &out->directory, out->name) != WriteOutcome::written) {
        return judged(Step::look, errno);
    }
    static char text[PATH_MAX + 1]; // the longest text the kernel keeps, and one more
    for (int links = 0;; ++links) {
        struct stat there {};
        if (::fstatat(out->directory.get(), out->name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
            return judged(Step::look, errno);
        }
        if (!S_ISLNK(there.st_mode)) {
            return sameFile(there, out->st) ? WriteOutcome::written : WriteOutcome::again;
        }
        const ssize_t n = ::readlinkat(out->directory.get(), out->name, text, sizeof text - 1);
        if (links == kMaxLinks || n <= 0 || n >= static_cast<ssize_t>(sizeof text) - 1) {
            return n < 0 ? judged(Step::look, errno) : WriteOutcome::again;
        }
        text[n] = '\0';
        Descriptor next;
        if (openDirectoryOf(out->directory.get(), text, &next, out->name) !=
            WriteOutcome::written) {
            return judged(Step::look, errno);
        }
        out->directory.reset(next.release());
    }
}

// The opened file itself, opened by open(path, flags | O_CREAT) as the
// caller gave the path: the kernel judges every link on the way and the
// name it reaches (protected_symlinks, and the sticky-directory rules of
// O_CREAT among it), and a FIFO waits only where that open would. A file
// found without a name (another process's pipe, through its magic link) is
// opened through its descriptor's. Should the path reach another file by
// now, that is not used, and an empty file the open made at the name (mode
// 0, this caller's) is removed again: look again. A failed open leaves its
// errno.
WriteOutcome reopen(const Output& out, int flags, Descriptor* fd) {
    flags |= O_CREAT | O_NOCTTY | O_CLOEXEC;
    if (!out.directory) {
        SelfPath self;
        selfPath(out.file.get(), self);
        fd->reset(::open(self, flags, 0));
    } else {
        fd->reset(::open(out.path, flags, 0));
    }
    struct stat st {};
    if (!*fd) {
        return judged(Step::open, errno);
    }
    if (!out.directory || (::fstat(fd->get(), &st) == 0 && sameFile(st, out.st))) {
        return WriteOutcome::written;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0 &&
        st.st_uid == ::geteuid()) {
        removeIfHolds(out.directory.get(), out.name, st);
    }
    fd->reset();
    return WriteOutcome::again;
}

// ---------------------------------------------------------------------------
// Writing in place

// Another process's lock or lease is waited for kLockWaitMs at most, with
// signals free: `busy` tries once and says whether it met one. False when
// it still did at the end.
bool waitWhileBusy(const auto& busy) {
    for (int waited = 0; busy(); waited += kLockPollMs) {
        if (waited >= kLockWaitMs) {
            return false;
        }
        const timespec pause{0, kLockPollMs * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

// Writers of one file in place take turns, so that it ends up holding one
// whole output. Where locks are not to be had, the write goes on without.
WriteOutcome lockForWriting(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // EACCES: a conflicting lock, as some systems say it.
    const bool locked = waitWhileBusy([&] {
        return ::fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES);
    });
    return locked ? WriteOutcome::written : WriteOutcome::notWritten;
}

// A write takes a file's set-ID bits and capabilities, which an in-place
// write could not give back without risk: such a file is refused.
bool losesPrivileges(int fd, const struct stat& st) {
    return (st.st_mode & (S_ISUID | S_ISGID)) != 0 ||
           ::fgetxattr(fd, "security.capability", nullptr, 0) >= 0;
}

// Overwritten from `at` (0, or a descriptor's offset) and synced, and only
// then cut to length when `cut`: until the cut, a failure needs back only
// the old bytes that the new ones cover, which are all that is kept, and
// they are read before signals are held. st: the file's, before.
WriteOutcome overwrite(int fd, const struct stat& st, off_t at, bool cut,
                       const ByteSource& bytes) {
    const off_t newEnd = at + static_cast<off_t>(bytes.size);
    const std::size_t covered =
        at < st.st_size ? static_cast<std::size_t>(std::min(newEnd, st.st_size) - at) : 0;
    const Memory kept(static_cast<char*>(std::malloc(std::max<std::size_t>(covered, 1))));
    std::size_t keptLength = 0;
    if (!kept ||
        transfer(false, fd, kept.get(), covered, at, &keptLength) != WriteOutcome::written) {
        return WriteOutcome::notWritten;
    }
    holdSignals(true);
    std::size_t done = 0;
    const bool shortens = cut && newEnd < st.st_size;
    if (writeBytes(fd, bytes, at, &done) == WriteOutcome::written &&
        syncFile(fd) == WriteOutcome::written) {
        if (!shortens) {
            return WriteOutcome::written;
        }
        if (::ftruncate(fd, newEnd) == 0) {
            // The new bytes are whole and synced; only the cut may not last.
            syncFile(fd);
            return WriteOutcome::written;
        }
    }
    if (done == 0) {
        return WriteOutcome::notWritten; // nothing reached the file
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return WriteOutcome::notRestored;
    }
    if (st.st_size == 0 && now.st_size == 0) {
        return WriteOutcome::notWritten; // a file that keeps nothing, such as debugfs
    }
    // A cut that failed part of the way cost the tail; what another writer
    // appended meanwhile (through a descriptor of its own) is not cut.
    const bool grew = now.st_size > st.st_size;
    const bool onlyOurs = now.st_size <= std::max(st.st_size, at + static_cast<off_t>(done));
    std::size_t put = 0;
    const bool restored = now.st_size >= st.st_size && onlyOurs &&
                          transfer(true, fd, kept.get(), std::min(done, keptLength), at, &put) ==
                              WriteOutcome::written &&
                          (!grew || ::ftruncate(fd, st.st_size) == 0) &&
                          syncFile(fd) == WriteOutcome::written;
    return restored ? WriteOutcome::notWritten : WriteOutcome::notRestored;
}

WriteOutcome writeInPlace(int fd, bool readable, const ByteSource& bytes) {
    if (!readable) {
        return WriteOutcome::notOpened; // its old bytes could not be kept
    }
    const WriteOutcome locked = lockForWriting(fd);
    struct stat st {};
    if (locked != WriteOutcome::written || ::fstat(fd, &st) != 0) {
        return WriteOutcome::notWritten;
    }
    // Nor its privileges.
    return losesPrivileges(fd, st) ? WriteOutcome::notOpened : overwrite(fd, st, 0, true, bytes);
}

// One of this process's descriptors (a shell redirection, maybe with >>):
// written through at its offset, and nothing of what it held before is cut.
// Reopening it would start at the beginning and lose earlier output.
WriteOutcome writeOwn(int fd, const ByteSource& bytes) {
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0) {
        return WriteOutcome::notOpened;
    }
    std::size_t done = 0;
    if (!S_ISREG(st.st_mode)) {
        holdSignals(false);
        return writeBytes(fd, bytes, -1, &done);
    }
    // Appended: at the end, whatever the offset says; pwrite appends there anyway.
    const off_t at = (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) {
        return WriteOutcome::notWritten;
    }
    // What it covers is read through a descriptor that reads: the same one,
    // or the same file opened again.
    Descriptor reader;
    if (at < st.st_size) {
        SelfPath self;
        selfPath(fd, self);
        reader.reset((flags & O_ACCMODE) == O_RDWR ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0)
                                                   : ::open(self, O_RDWR | O_CLOEXEC));
        if (!reader) {
            return WriteOutcome::notOpened;
        }
    }
    const WriteOutcome result = overwrite(reader ? reader.get() : fd, st, at, false, bytes);
    if (result == WriteOutcome::written) {
        // The bytes are there; only a later writer of this descriptor needs the offset.
        ::lseek(fd, at + static_cast<off_t>(bytes.size), SEEK_SET);
    }
    return result;
}

// ---------------------------------------------------------------------------
// A new file, beside the name it is to take

// Whether a name made in the directory can be renamed and removed again:
// written where it can, inPlace where it cannot (an append-only or
// immutable directory), notWritten where the kernel gives no answer.
WriteOutcome namesMove(int directory) {
    struct statx place {};
    if (::statx(directory, "", AT_EMPTY_PATH, STATX_MODE, &place) != 0) {
        return WriteOutcome::notWritten;
    }
    return (place.stx_attributes & kNamesStay) == 0 ? WriteOutcome::written : WriteOutcome::inPlace;
}

// The file that becomes the output; while it has a name of its own, that is
// removed again, as long as it holds this file, unless the file went in.
struct Temporary {
    int directory = -1;
    char name[NAME_MAX + 1] = {}; // empty while unnamed, and once it went in
    Descriptor fd;
    struct stat st {}; // while named

    bool remove() {
        return name[0] == '\0' || removeIfHolds(directory, name, st) != WriteOutcome::notWritten;
    }
};

// A name that no other user can foresee, so that none can plant it; O_EXCL
// decides.
bool temporaryName(const char* stem, char (&name)[NAME_MAX + 1]) {
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[6];
    if (::getrandom(random, sizeof random, GRND_INSECURE) != sizeof random &&
        ::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        return false;
    }
    const std::size_t length = std::min<std::size_t>(std::strlen(stem), kMaxTemporaryStem);
    char* p = name;
    *p++ = '.';
    std::memcpy(p, stem, length);
    p += length;
    *p++ = '.';
    for (const uint8_t r : random) {
        *p++ = digits[r % (sizeof digits - 1)];
    }
    *p = '\0';
    return true;
}

// Without a name (O_TMPFILE) when `unnamed` and the file system has such
// files, else under a temporary name beside the stem.
WriteOutcome makeTemporary(int directory, const char* stem, bool unnamed, mode_t mode,
                           Temporary* temp) {
    temp->directory = directory;
    if (unnamed) {
        temp->fd.reset(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (temp->fd) {
            return WriteOutcome::written;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR) {
            return judged(Step::replace, errno);
        }
    }
    for (unsigned tries = 0; tries < kTemporaryNames; ++tries) {
        if (!temporaryName(stem, temp->name)) {
            return WriteOutcome::notWritten;
        }
        temp->fd.reset(::openat(directory, temp->name,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode));
        if (!temp->fd) {
            if (errno != EEXIST) {
                return judged(Step::replace, errno);
            }
            continue;
        }
        if (::fstat(temp->fd.get(), &temp->st) == 0) {
            return WriteOutcome::written;
        }
        // Made an instant ago, and not to be known by its inode: the name goes at once.
        if (::unlinkat(directory, temp->name, 0) != 0) {
            noteLeftover(temp->name);
        }
        break;
    }
    temp->name[0] = '\0';
    return WriteOutcome::notWritten;
}

// A replacement would start without the file's chattr flags, and some (no
// copy-on-write, compression) take effect only on an empty file: a file
// that has any is written in place, which keeps them.
WriteOutcome noFlagsToKeep(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        return (flags & kCarriedFlags) == 0 ? WriteOutcome::written : WriteOutcome::inPlace;
    }
    // A file system without flags has none to keep.
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS
               ? WriteOutcome::written
               : WriteOutcome::notWritten;
}

// Whether f holds for any name of a list that flistxattr handed out.
bool anyName(const char* names, ssize_t size, const auto& f) {
    for (const char* p = names; p < names + size; p += std::strlen(p) + 1) {
        if (f(p)) {
            return true;
        }
    }
    return false;
}

// Room for any list of names or value the kernel hands out; static, so that
// a file without attributes never touches it.
char oldNames[XATTR_LIST_MAX];
char newNames[XATTR_LIST_MAX];
char attributeValue[XATTR_SIZE_MAX];

// call(room, size) into room, asked for the size first: the kernel
// allocates as much as it is offered. ERANGE: it grew in between.
ssize_t fetch(const auto& call, std::span<char> room) {
    const ssize_t size = call(nullptr, 0);
    return size <= 0 ? size
                     : call(room.data(), std::min(static_cast<std::size_t>(size), room.size()));
}

// Every attribute the old file has that this caller can see, and none it
// has not (such as an ACL that a default ACL of the directory gave the
// temporary file). Attributes that cannot be listed or read stay where they
// are: on the old file, written in place.
WriteOutcome carryAttributes(int from, int to) {
    const ssize_t oldSize =
        fetch([&](char* p, std::size_t n) { return ::flistxattr(from, p, n); }, oldNames);
    const ssize_t newSize =
        oldSize < 0
            ? -1
            : fetch([&](char* p, std::size_t n) { return ::flistxattr(to, p, n); }, newNames);
    const auto copyFails = [&](const char* name) {
        const ssize_t size = fetch(
            [&](char* p, std::size_t n) { return ::fgetxattr(from, name, p, n); }, attributeValue);
        return size < 0 ||
               ::fsetxattr(to, name, attributeValue, static_cast<std::size_t>(size), 0) != 0;
    };
    const auto removalFails = [&](const char* name) {
        const auto same = [&](const char* p) { return std::strcmp(p, name) == 0; };
        return !anyName(oldNames, oldSize, same) && ::fremovexattr(to, name) != 0 &&
               errno != ENODATA;
    };
    // A walk stops at the first call that fails, which leaves its errno.
    return newSize < 0 || anyName(oldNames, oldSize, copyFails) ||
                   anyName(newNames, newSize, removalFails)
               ? judged(Step::replace, errno)
               : WriteOutcome::written;
}

// Owner and group first, since a change of owner takes capabilities; then
// the attributes; the mode last, since its group bits are an ACL's mask.
// What the kernel took without a word but did not keep (a set-group-ID bit
// it dropped) means the file cannot be replaced as it is. The owner is given
// even where it looks the same: in a user namespace, an owner it does not
// map and the caller's own unmapped id both show as the overflow id, and
// only the kernel can tell them apart.
WriteOutcome carryIdentity(int from, const struct stat& old, int to) {
    if (::fchown(to, old.st_uid, old.st_gid) != 0) {
        return judged(Step::replace, errno);
    }
    const WriteOutcome attributes = carryAttributes(from, to);
    if (attributes != WriteOutcome::written) {
        return attributes;
    }
    if (::fchmod(to, old.st_mode & 07777) != 0) {
        return judged(Step::replace, errno);
    }
    struct stat now {};
    if (::fstat(to, &now) != 0) {
        return WriteOutcome::notWritten;
    }
    return now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
                   (now.st_mode & 07777) == (old.st_mode & 07777)
               ? WriteOutcome::written
               : WriteOutcome::inPlace;
}

// A new file takes the name only whole, and only while it is free.
WriteOutcome linkNew(int dir, const char* name, Temporary* temp) {
    const int fd = temp->fd.get();
    if (temp->name[0] == '\0') {
        SelfPath self;
        selfPath(fd, self);
        // Naming a descriptor takes a privilege; its /proc link does not.
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0 ||
            (errno == ENOENT && ::linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0)) {
            return WriteOutcome::written;
        }
        // Neither (no /proc, no privilege): the caller makes it named instead.
        return errno == ENOENT ? WriteOutcome::inPlace : judged(Step::name, errno);
    }
    if (::renameat2(dir, temp->name, dir, name, RENAME_NOREPLACE) == 0) {
        temp->name[0] = '\0';
        return WriteOutcome::written;
    }
    // File systems that take no flags still refuse a link over a name; the
    // temporary name is then removed, and the output written whatever
    // becomes of it.
    return errno == EINVAL && ::linkat(dir, temp->name, dir, name, 0) == 0
               ? WriteOutcome::written
               : judged(Step::name, errno);
}

// The whole new file goes in at the name in one step, and what came out must
// be the old file, which is removed; anything else goes back where it was.
WriteOutcome exchange(int dir, const char* name, const struct stat& old, Temporary* temp) {
    if (::renameat2(dir, temp->name, dir, name, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL) {
            return errno == ENOENT ? WriteOutcome::notWritten : judged(Step::replace, errno);
        }
        // No exchange on this file system (NFS): a plain rename, after a last look.
        if (!holds(dir, name, old)) {
            return WriteOutcome::notWritten;
        }
        if (::renameat(dir, temp->name, dir, name) != 0) {
            return judged(Step::replace, errno);
        }
        temp->name[0] = '\0';
        return WriteOutcome::written;
    }
    // At worst the old file stays beside the new one, and is said.
    if (removeIfHolds(dir, temp->name, old) != WriteOutcome::again) {
        temp->name[0] = '\0';
        return WriteOutcome::written;
    }
    // Something else had taken the name: it goes back. Should it not, the
    // name holds the new file, and the other one stays beside it.
    if (::renameat2(dir, temp->name, dir, name, RENAME_EXCHANGE) != 0) {
        noteLeftover(temp->name);
        temp->name[0] = '\0';
        return WriteOutcome::written;
    }
    return WriteOutcome::notWritten;
}

// The one sequence for a new file and a replacement of the file `old`,
// open as `from`: made beside the name, filled, given the old file's
// identity, synced, then published: linked where the name is free,
// exchanged where the old file is. Whatever did not go in is removed again.
WriteOutcome writeNew(int dir, const char* name, const ByteSource& bytes, int from,
                      const struct stat* old, bool unnamed) {
    holdSignals(true);
    Temporary temp;
    // 0666 for a new file: the umask or a default ACL then shape it as they
    // would for open(2).
    WriteOutcome result = makeTemporary(dir, name, unnamed, old ? 0600 : 0666, &temp);
    if (result != WriteOutcome::written) {
        return result;
    }
    if (old) {
        result = noFlagsToKeep(temp.fd.get()); // none that the directory passes on
    }
    // The identity before the bytes: the write then drops what a write by
    // this caller drops (set-ID bits without CAP_FSETID, file capabilities).
    if (result == WriteOutcome::written && old) {
        result = carryIdentity(from, *old, temp.fd.get());
    }
    std::size_t done = 0;
    if (result == WriteOutcome::written) {
        result = writeBytes(temp.fd.get(), bytes, -1, &done);
    }
    if (result == WriteOutcome::written) {
        result = syncFile(temp.fd.get());
    }
    if (result == WriteOutcome::written && temp.name[0] != '\0' && !temp.fd.close()) {
        result = WriteOutcome::notWritten;
    }
    if (result == WriteOutcome::written) {
        result = old ? exchange(dir, name, *old, &temp) : linkNew(dir, name, &temp);
    }
    if (result == WriteOutcome::inPlace && !old && unnamed) {
        // Under a temporary name instead, unless it could not go again.
        return namesMove(dir) == WriteOutcome::written
                   ? writeNew(dir, name, bytes, -1, nullptr, false)
                   : WriteOutcome::notWritten;
    }
    if (!temp.remove() && result != WriteOutcome::written) {
        return WriteOutcome::notWritten;
    }
    if (result == WriteOutcome::written) {
        syncDirectory(dir);
    }
    return result;
}

// ---------------------------------------------------------------------------
// What the name holds

WriteOutcome writeRegular(const Output& out, const ByteSource& bytes) {
    const WriteOutcome renames = namesMove(out.directory.get());
    if (renames == WriteOutcome::notWritten) {
        return renames;
    }
    // Without blocking: another process's lease (F_SETLEASE) is then waited
    // for as a lock is, not for the kernel's lease-break time.
    Descriptor fd;
    WriteOutcome opened = WriteOutcome::notOpened;
    const auto openAs = [&](int flags) {
        return waitWhileBusy([&] {
            opened = reopen(out, flags | O_NONBLOCK, &fd);
            return !fd && opened != WriteOutcome::again && errno == EAGAIN;
        });
    };
    bool waited = openAs(O_RDWR);
    const bool readable = static_cast<bool>(fd);
    if (!fd && opened != WriteOutcome::again && errno == EACCES) {
        waited = openAs(O_WRONLY); // replaceable, but not to be written in place
    }
    if (!fd) {
        return waited ? opened : WriteOutcome::notWritten;
    }
    if (out.st.st_nlink == 1 && renames == WriteOutcome::written) {
        WriteOutcome replaced = noFlagsToKeep(fd.get());
        if (replaced == WriteOutcome::written) {
            replaced = writeNew(out.directory.get(), out.name, bytes, fd.get(), &out.st, false);
        }
        if (replaced != WriteOutcome::inPlace) {
            return replaced;
        }
        releaseSignals(); // the temporary file is gone: nothing has changed yet
    }
    return writeInPlace(fd.get(), readable, bytes);
}

// Devices and FIFOs: what went out cannot be taken back, and a reader may
// keep the write waiting, so signals stay free.
WriteOutcome writeStream(const Output& out, const ByteSource& bytes) {
    Descriptor fd;
    const WriteOutcome opened = reopen(out, O_WRONLY, &fd);
    if (!fd) {
        return opened;
    }
    holdSignals(false);
    std::size_t done = 0;
    const WriteOutcome wrote = writeBytes(fd.get(), bytes, -1, &done);
    return fd.close() ? wrote : WriteOutcome::notWritten;
}

WriteOutcome createNew(const char* path, const ByteSource& bytes) {
    Descriptor directory;
    char name[NAME_MAX + 1];
    if (openDirectoryOf(AT_FDCWD, path, &directory, name) != WriteOutcome::written) {
        return WriteOutcome::notOpened;
    }
    struct stat st {};
    if (::fstatat(directory.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A dangling link is not written through; anything else appeared meanwhile.
        return S_ISLNK(st.st_mode) ? WriteOutcome::notOpened : WriteOutcome::again;
    }
    if (errno != ENOENT) {
        return WriteOutcome::notOpened;
    }
    const WriteOutcome result = writeNew(directory.get(), name, bytes, -1, nullptr, true);
    // Where no file can be made, the output cannot be opened.
    return result == WriteOutcome::inPlace ? WriteOutcome::notOpened : result;
}

} // namespace

WriteOutcome writeFileSafely(const char* path, const ByteSource& bytes,
                             LeftoverName& leftover) {
    state = CallState{};
    WriteOutcome result = WriteOutcome::again;
    for (int round = 0; round < kRounds && result == WriteOutcome::again && state.leftover[0] == '\0';
         ++round) {
        Output out;
        out.path = path;
        out.file.reset(::open(path, O_PATH | O_CLOEXEC));
        if (!out.file) {
            result = errno == ENOENT ? createNew(path, bytes) : WriteOutcome::notOpened;
            if (result == WriteOutcome::again) {
                releaseSignals(); // nothing was made
            }
            continue;
        }
        if (::fstat(out.file.get(), &out.st) != 0 || S_ISDIR(out.st.st_mode)) {
            result = WriteOutcome::notOpened;
            continue;
        }
        // Through a magic link: a descriptor of this process, a file that
        // has a name after all, or another process's pipe, which has none.
        const bool magic = throughMagicLink(path);
        const int own = magic ? ownDescriptor(out.st) : -1;
        if (own >= 0 || own == kCannotTell) {
            result = own >= 0 ? writeOwn(own, bytes) : WriteOutcome::notWritten;
            continue;
        }
        result = locate(&out, path);
        if (result != WriteOutcome::written && magic && nameless(out.st, out.file.get())) {
            out.directory.reset();
            result = WriteOutcome::written;
        }
        if (result == WriteOutcome::written) {
            result = S_ISREG(out.st.st_mode) ? writeRegular(out, bytes) : writeStream(out, bytes);
        }
    }
    std::memcpy(leftover, state.leftover, sizeof leftover);
    return result;
}
