// SPDX-License-Identifier: MIT
// What both yardsticks do alike: the temporary file beside the output, and
// its rename with the syncs around it. Each says its failures itself.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kMaxName = 256 };

struct Temporary {
    int dir;            // the output's directory, O_PATH
    const char* name;   // the output's name in it
    char own[kMaxName]; // the temporary file's
    int fd;
};

// The file ".NAME.SUFFIX" beside output, made with O_EXCL and mode 0600;
// 0 when it could not be.
static int makeTemporary(const char* output, const char* suffix, struct Temporary* t) {
    char directory[PATH_MAX] = ".";
    t->name = output;
    const char* slash = strrchr(output, '/');
    if (slash != NULL) {
        const size_t length = slash == output ? 1 : (size_t)(slash - output);
        if (length >= sizeof directory) {
            return 0;
        }
        memcpy(directory, output, length);
        directory[length] = '\0';
        t->name = slash + 1;
    }
    if (snprintf(t->own, sizeof t->own, ".%s.%s", t->name, suffix) >= (int)sizeof t->own) {
        return 0;
    }
    t->dir = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    t->fd = t->dir < 0
                ? -1
                : openat(t->dir, t->own, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    return t->fd >= 0;
}

// With ok, the file synced, closed and renamed to the output's name, then
// the directory synced; else, or on any failure, the file removed: 0.
static int publish(struct Temporary* t, int ok) {
    if (!ok || fsync(t->fd) != 0 || close(t->fd) != 0 ||
        renameat(t->dir, t->own, t->dir, t->name) != 0) {
        unlinkat(t->dir, t->own, 0);
        return 0;
    }
    const int sync = openat(t->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sync >= 0) {
        fsync(sync);
        close(sync);
    }
    close(t->dir);
    return 1;
}
