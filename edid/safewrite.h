// SPDX-License-Identifier: MIT
// Writing a file so that a failure never costs what it held before.
//
// A regular file, existing or new, is replaced through a temporary file beside
// it and a rename. It is written in place only where the target rules that
// out by its nature: no file can be created beside it (a read-only directory,
// debugfs), its directory is append-only or immutable, it cannot be renamed
// over (a mount point, a sticky directory), or its file system refuses
// permission bits. In place, its old bytes are kept
// in memory and put back when any step fails. Devices, FIFOs and paths that
// name an open descriptor (/dev/stdout, /proc/self/fd/N) are written in place.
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
