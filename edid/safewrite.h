// SPDX-License-Identifier: MIT
// Writing a file as open(path, O_WRONLY | O_CREAT) by this caller may, so
// that a failure never costs what the file held, nor what it was.
//
// Each round, the kernel resolves the path up to three times: once as it
// stands (O_PATH, following links: link protections, search rights and loops
// are its decisions), once to say whether that went through a magic link (it
// opens, but not with RESOLVE_NO_MAGICLINKS; where openat2 fails, it may
// have), and once for the directory the name lies in. From there the names
// are read one by one where they are: while the name is a link, the
// directory its text leads to. The last name must hold the file the kernel
// opened, which is then opened by open(path, O_CREAT) at the path as given,
// so that the kernel judges every link and the name it reaches (link
// protections, the sticky-directory rules of O_CREAT), and must give that
// file; an empty file that open made, because the name was freed meanwhile,
// is removed. A name that no longer holds the file means it moved: up to
// three rounds.
//
//   through a magic link to a file that  written through that descriptor (a
//   a descriptor of this process has     writable one first) at its offset,
//   open (/dev/stdout, /dev//stdout,      nothing before it cut; appended
//   /dev/fd/N, /proc/<own pid>/fd/N)      with O_APPEND; a regular file keeps
//                                         the bytes the new ones cover, to go
//                                         back on failure; a read-only
//                                         descriptor is refused
//   through one to another's pipe or      opened through this process's link
//   deleted FIFO (no name)                to it, and written as a FIFO
//   through one to another's socket       refused, as open(2) refuses it (ENXIO)
//   through another magic link            as the file at the name it leads to
//   nothing there                         a new file: made without a name (O_TMPFILE),
//                                         filled, synced and linked, only if the name is
//                                         still free; where it takes no unnamed files
//                                         (NFS), or none can be named (no /proc and no
//                                         privilege; not in an append-only directory), under
//                                         a temporary name, renamed with RENAME_NOREPLACE, or
//                                         linked where rename takes no flags; a dangling
//                                         link is refused
//   a directory                           refused
//   a FIFO or device                      opened at its name and written (a FIFO waits for
//                                         its reader)
//   a regular file                        opened at its name for reading and writing, else
//                                         for writing only, without blocking (a lease is
//                                         waited for kLockWaitMs at most);
//     one link, in a directory that       replaced: a temporary file beside it, named from
//     is neither append-only nor          getrandom(2), gets the owner, group, extended
//     immutable, no chattr flags          attributes and the mode, is checked, then gets
//                                         the bytes (a write drops set-ID bits and file
//                                         capabilities as it would for this caller), is
//                                         synced and swapped in (RENAME_EXCHANGE; on NFS a
//                                         rename after a last look); what came out is
//                                         removed while it is the old file, and any other
//                                         file that came out is swapped back
//     more links, chattr flags, an        written in place under a lock waited for
//     identity a replacement cannot       kLockWaitMs at most, if it opened for reading
//     keep, attributes that cannot be     (a write-only one is refused): the old bytes the
//     listed, or no file can be made      new ones cover (no more than those) are kept in
//     or renamed there                    memory, the new ones written and synced, and the
//                                         old tail cut last; a failure before the cut puts
//                                         the kept bytes back; a file with set-ID bits or
//                                         capabilities is refused; a file that takes no
//                                         positioned write (debugfs, /proc: seq_file) is
//                                         written from its start
//
// Trouble with the storage (space, quota, I/O, memory, descriptors) fails
// the write and never leads to writing in place. Where a second failure may
// leave a file of this run beside the output (the old file after the swap,
// the temporary file after a failure, another file that came out and could
// not go back, the temporary name on NFS, or at the output's own name the
// empty file, mode 0, that an open with O_CREAT made when the name was freed
// meanwhile), its name is handed to the caller to say, and nothing more is
// tried.
//
// From just before the first change to a regular file on, every signal that
// can be held stays held until the process ends, so that its caller's
// message and status are the last word; nothing waits while they are, and
// of an old file only what the new bytes cover is read. A FIFO, device or other
// stream holds only SIGPIPE and SIGXFSZ, so that a vanished reader or a size
// limit fails the write instead of ending the run, and a wait for a reader
// can still be ended.
//
// A SIGKILL, which nothing holds, may leave the temporary file beside the
// output, and in place the new bytes over the old ones with the old tail
// still after them (the cut comes last); a replaced or new file is the old
// one or the whole new one. An append that failed is cut back only while
// the file holds nothing after it; else it is said to be damaged.
//
// Without /proc (a chroot) there are no magic links: /dev/stdout and the like
// are then dangling links, and refused as such; a file behind an ordinary
// link, a FIFO or a device (/dev/null) is written as above, and a new file
// gets a temporary name where only /proc could name it.
//
// Knows nothing of what the bytes mean, and prints nothing.
#pragma once

#include <sys/uio.h>

#include <climits>
#include <cstddef>

// What became of the output; each step of the writer says the same of its part.
enum class WriteOutcome {
    written,     // the file holds exactly the new bytes (a step: done, nothing failed)
    notOpened,   // nothing was changed: the file could not be opened or created
    again,       // nothing was changed: its name changed under every look
    notWritten,  // the file holds its old bytes, or is still absent
    inPlace,     // nothing was changed: it cannot be replaced, only written in place
    notRestored, // an in-place write failed and the old bytes could not be put back
};

// Another process's lock on a file to be written in place is waited for this long.
inline constexpr int kLockWaitMs = 3000;

// A name beside the output that a second failure may have left behind
// (a temporary file, or what the output held before); empty when none.
using LeftoverName = char[NAME_MAX + 1];

// The bytes to write, handed out in pieces for writev: pieces(source, from,
// &p) points p at up to IOV_MAX pieces, in room of its own, that hold the
// bytes from `from` on, and says how many. Pieces that lie one after another
// in memory are best given as one, since they then go out in one write
// (some files, such as debugfs's, take each write as a whole).
struct ByteSource {
    std::size_t size;
    int (*pieces)(const void* source, std::size_t from, const iovec** p);
    const void* source;
};

WriteOutcome writeFileSafely(const char* path, const ByteSource& bytes, LeftoverName& leftover);
