// SPDX-License-Identifier: MIT
// Writing a file as open(path, O_WRONLY | O_CREAT) by this caller would, but
// so that a failure never costs what the file held, nor what it was.
//
// The output is resolved by the kernel's rules: every symbolic link is judged
// by the kernel as it would judge it for open(2) (fs.protected_symlinks,
// search rights), and an existing file is opened for writing as "wb" would
// open it, but without creating or truncating it, with the rules that
// O_CREAT adds in a sticky directory (fs.protected_regular and _fifos)
// checked first. What that open would refuse, this refuses: nothing is
// written then.
//
// A new file is made without a name and linked in once whole, with what
// open(O_CREAT, 0666) would give it. An existing regular file is replaced
// through a temporary file beside it and a rename, carrying over its owner,
// group, mode, ACL, extended attributes and inode flags. Where a replacement
// cannot keep the file what it was (a hard link, an owner or an attribute
// that cannot be given or seen, a directory that forbids it, a mount point),
// the file is written in place instead, under an advisory lock, with its old
// bytes kept in memory and put back when any step fails, and the set-ID bits
// and capabilities that the kernel takes on a write given back. Devices and
// FIFOs are written in place; one of this process's own descriptors
// (/dev/stdout, /dev/fd/N) is written through as it is, at its offset.
//
// From its first change to the output on, every signal that can be held
// stays held for the rest of the process (SIGXFSZ among them, so that a file
// size limit fails a write): its caller's message and exit status are then
// the last word on what happened.
//
// Knows nothing of what the bytes mean, and prints nothing.
#pragma once

#include <cstdint>
#include <span>

enum class WriteOutcome {
    written,     // the file holds exactly the new bytes
    notOpened,   // nothing was changed: the file could not be opened or created
    notWritten,  // the file holds its old bytes, or is still absent
    notRestored, // an in-place write failed and the old bytes could not be put back
};

WriteOutcome writeFileSafely(const char* path, std::span<const uint8_t> bytes);

// Whether path names the file that descriptor fd has open (a pipe, a
// terminal, a regular file), as far as can be told without opening it.
bool namesFileOf(const char* path, int fd);
