// SPDX-License-Identifier: MIT
// The benchmark's yardstick for a large file: the floor's job (see floor.c),
// with the input held as edidtrim's image holds it, every 128-byte block
// allocated on its own with calloc, read with readv and written with writev
// in batches of IOV_MAX pieces. What edidtrim costs beyond it is its own.
//
// Usage: edidtrim-blocks [--to-dvi] input_file output_file
// Exit status 1 when the output was written, as edidtrim's; 0 otherwise.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "yardstick.h"

enum { kBlockSize = 128 };

static struct iovec pieces[IOV_MAX];

static int fail(const char* what, const char* path) {
    fprintf(stderr, "edidtrim-blocks: %s %s\n", what, path);
    return 0;
}

// All of count blocks through readv or writev, IOV_MAX at a time.
static int moveBlocks(int fd, unsigned char** blocks, size_t count, int writing) {
    for (size_t first = 0; first < count;) {
        const size_t n = count - first < IOV_MAX ? count - first : IOV_MAX;
        for (size_t i = 0; i < n; ++i) {
            pieces[i] = (struct iovec){blocks[first + i], kBlockSize};
        }
        const size_t want = n * kBlockSize;
        const ssize_t done = writing ? writev(fd, pieces, (int)n) : readv(fd, pieces, (int)n);
        if (done != (ssize_t)want) {
            return 0; // a short transfer does not happen on the benchmark's files
        }
        first += n;
    }
    return 1;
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
    struct stat st;
    if (stat(input, &st) != 0 || st.st_size < kBlockSize || st.st_size % kBlockSize != 0) {
        return fail("cannot use", input);
    }
    const size_t count = (size_t)st.st_size / kBlockSize;
    unsigned char** blocks = calloc(count, sizeof *blocks);
    if (blocks == NULL) {
        return fail("cannot allocate for", input);
    }
    for (size_t i = 0; i < count; ++i) {
        blocks[i] = calloc(1, kBlockSize);
        if (blocks[i] == NULL) {
            return fail("cannot allocate for", input);
        }
    }
    const int in = open(input, O_RDONLY);
    if (in < 0 || !moveBlocks(in, blocks, count, 0) || close(in) != 0) {
        return fail("cannot read", input);
    }

    struct Temporary temp;
    if (!makeTemporary(output, "blocks", &temp)) {
        return fail("cannot create a temporary file for", output);
    }
    const int out = temp.fd;
    const mode_t mask = umask(0);
    umask(mask);
    int ok = moveBlocks(out, blocks, toDvi ? count : 1, 1) &&
             fchmod(out, replace ? old.st_mode & 07777 : 0666 & ~mask) == 0;
    if (!publish(&temp, ok)) {
        return fail("cannot write", output);
    }
    // Released one by one, as edidtrim releases its image.
    for (size_t i = 0; i < count; ++i) {
        free(blocks[i]);
    }
    free(blocks);
    return 1;
}
