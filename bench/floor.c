// SPDX-License-Identifier: MIT
// The benchmark's floor: only what a careful program must do to write a
// conversion's output as edidtrim writes it, and nothing else. An existing
// output is replaced: its mode, owner and group learnt, the input's size and
// bytes read, a temporary file beside the output made (O_EXCL, 0600), the
// output's bytes written (the base block, or with --to-dvi all of them), one
// look at the old file's extended attributes, its owner and group given where
// they are not the caller's, its mode, fsync, the rename and fsync of the
// directory. A new output is made the same way without the attributes, with
// the mode 0666 less the umask. Nothing is checked or edited, so no program
// that converts can be faster. The bytes pass through one buffer as large as
// the tool's read buffer: a real EDID in one read and one write, a larger
// file without a page fault for each of its pages.
//
// Usage: edidtrim-floor [--to-dvi] input_file output_file
// Exit status 1 when the output was written, as edidtrim's; 0 otherwise.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "yardstick.h"

enum { kBlockSize = 128 };

static unsigned char buffer[1 << 16];

static int fail(const char* what, const char* path) {
    fprintf(stderr, "edidtrim-floor: %s %s\n", what, path);
    return 0;
}

static int readAll(int fd, unsigned char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, bytes + done, size - done);
        if (n <= 0) {
            return 0;
        }
        done += (size_t)n;
    }
    return 1;
}

static int writeAll(int fd, const unsigned char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n <= 0) {
            return 0;
        }
        done += (size_t)n;
    }
    return 1;
}

// What a replacement must carry. The floor copies no attribute: it only
// learns whether there are any, as the tool must, and the benchmark's files
// have none.
static int carryOld(int out, const struct stat* old, const char* output) {
    const int fd = open(output, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const int listed = flistxattr(fd, NULL, 0) >= 0;
    close(fd);
    if (!listed) {
        return 0;
    }
    if ((old->st_uid != geteuid() || old->st_gid != getegid()) &&
        fchown(out, old->st_uid, old->st_gid) != 0) {
        return 0;
    }
    return fchmod(out, old->st_mode & 07777) == 0;
}

int main(int argc, char* argv[]) {
    const int toDvi = argc == 4 && strcmp(argv[1], "--to-dvi") == 0;
    if (argc != 3 && !toDvi) {
        fprintf(stderr, "Usage: %s [--to-dvi] input_file output_file\n", argv[0]);
        return 0;
    }
    const char* input = argv[argc - 2];
    const char* output = argv[argc - 1];

    struct stat old;
    const int replace = stat(output, &old) == 0;
    if (!replace && errno != ENOENT) {
        return fail("cannot use", output);
    }
    if (replace && !S_ISREG(old.st_mode)) {
        return fail("replaces only a regular file:", output);
    }

    struct stat st;
    if (stat(input, &st) != 0 || st.st_size < kBlockSize) {
        return fail("cannot use", input);
    }
    size_t left = (size_t)st.st_size;
    size_t part = left < sizeof buffer ? left : sizeof buffer;
    const int in = open(input, O_RDONLY);
    if (in < 0 || !readAll(in, buffer, part)) {
        return fail("cannot read", input);
    }

    struct Temporary temp;
    if (!makeTemporary(output, "floor", &temp)) {
        return fail("cannot create a temporary file for", output);
    }
    const int out = temp.fd;
    int ok = writeAll(out, buffer, toDvi ? part : kBlockSize);
    for (left -= part; ok && left > 0; left -= part) {
        part = left < sizeof buffer ? left : sizeof buffer;
        ok = readAll(in, buffer, part) && (!toDvi || writeAll(out, buffer, part));
    }
    ok = ok && close(in) == 0;
    if (ok && replace) {
        ok = carryOld(out, &old, output);
    } else if (ok) {
        const mode_t mask = umask(0);
        umask(mask);
        ok = fchmod(out, 0666 & ~mask) == 0;
    }
    if (!publish(&temp, ok)) {
        return fail("cannot write", output);
    }
    return 1;
}
