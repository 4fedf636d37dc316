// SPDX-License-Identifier: MIT
// An image's blocks as the pieces of one readv or writev.
#pragma once

#include "libedid.h"

#include <sys/uio.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

// The pieces of one call. Static, since a run has one thread: on the stack
// they would cost its pages, each a page fault, on every run.
inline iovec blockPieces[IOV_MAX];

// Up to IOV_MAX pieces in blockPieces from byte `from` of the blocks on;
// blocks that lie one after another in memory (a real EDID's) make one
// piece, so that they move in one call: debugfs takes each write as a whole
// EDID.
inline int gatherBlocks(std::span<EdidBlock* const> blocks, std::size_t from) {
    iovec* iov = blockPieces;
    int n = 0;
    for (std::size_t i = from / kBlockSize; i < blocks.size(); ++i) {
        const std::size_t skip = i == from / kBlockSize ? from % kBlockSize : 0;
        uint8_t* start = blocks[i]->data() + skip;
        const std::size_t length = kBlockSize - skip;
        if (n > 0 && static_cast<uint8_t*>(iov[n - 1].iov_base) + iov[n - 1].iov_len == start) {
            iov[n - 1].iov_len += length;
        } else if (n == IOV_MAX) {
            break;
        } else {
            iov[n++] = {start, length};
        }
    }
    return n;
}
