// SPDX-License-Identifier: MIT
// Writing a file as open(path, O_WRONLY | O_CREAT) by this caller may, so
// that a failure never costs what the file held, nor what it was.
//
// The kernel resolves the path, once (O_PATH, following links): link
// protections, search rights and loops are its decisions, and every later
// step works on what it opened, or on a name just confirmed to hold it. A
// name that no longer does means the file moved: the path is looked at again.
//
//   /dev/stdout, /dev/fd/N, /proc/self/fd/N   written through descriptor N, at its offset
//   nothing there                             a new file, made without a name (O_TMPFILE;
//                                             on NFS a temporary file) and linked in whole,
//                                             only if the name is still free; a dangling
//                                             link is refused
//   a directory                               refused
//   a FIFO or device                          the sticky-directory rule, then opened for
//                                             writing (a FIFO may wait for its reader) and
//                                             written; signals are not held
//   a regular file                            found where the kernel found it (the path's
//                                             directory, or behind a link where its
//                                             descriptor is), the sticky-directory rule of
//                                             O_CREAT there, reopened without blocking
//                                             (a lease waited for kLockWaitMs at most);
//     one link, its place confirmed,          replaced: a temporary file beside it gets the
//     no chattr flags                         bytes, owner, group, extended attributes and
//                                             the mode, is checked, synced and swapped in
//                                             (RENAME_EXCHANGE), and what came out is checked
//     more links, chattr flags, or a place    written in place under a lock waited for
//     or identity a replacement cannot keep   kLockWaitMs at most; the old bytes, kept in
//                                             memory, go back on any failure; a file with
//                                             set-ID bits or capabilities is refused; a
//                                             file that takes no positioned write (debugfs,
//                                             /proc: seq_file) is written from its start
//
// Trouble with the storage (space, quota, I/O, memory, descriptors) fails
// the write and never leads to writing in place. From the first change to
// the output on, every signal that can be held stays held until the process
// ends, so that its caller's message and status are the last word; nothing
// waits while they are. A stream's write holds only SIGPIPE and SIGXFSZ, so
// that a vanished reader or a size limit fails it instead of ending the run.
//
// Knows nothing of what the bytes mean, and prints nothing.
#pragma once

#include "libedid.h"

#include <span>

enum class WriteOutcome {
    written,     // the file holds exactly the new bytes
    notOpened,   // nothing was changed: the file could not be opened or created
    notWritten,  // the file holds its old bytes, or is still absent
    notRestored, // an in-place write failed and the old bytes could not be put back
};

// Another process's lock on a file to be written in place is waited for this long.
inline constexpr int kLockWaitMs = 3000;

// The blocks go out in order; those that lie one after another in memory go
// out in one write (debugfs takes each write as a whole EDID).
WriteOutcome writeFileSafely(const char* path, std::span<EdidBlock* const> blocks);

// Whether path names the file that descriptor fd has open (a pipe, a
// terminal, a regular file), as far as can be told without opening it.
bool namesFileOf(const char* path, int fd);
