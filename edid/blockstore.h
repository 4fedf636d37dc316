// SPDX-License-Identifier: MIT
// Where an image's blocks live.
//
// Each block is allocated and released on its own, as the image expects. A
// large image takes its pointer array and its blocks from one region mapped
// for it, in huge pages where the kernel offers them, with the blocks one
// after another: half a million blocks then cost neither a heap header nor a
// page fault each, and the whole image moves with one read and one write. The
// region is unmapped with the last allocation it holds. Small images use the
// heap, and so does every image under a sanitizer, which sees a block's
// bounds only there.
//
// One thread only. Every allocation returns nullptr when memory runs out.
#pragma once

#include <cstdint>

#include "libedid.h"

struct BlockRegion;

// Whether an image of count blocks gets a region of its own.
bool wantsBlockRegion(int32_t count);
BlockRegion* mapBlockRegion(int32_t count);

// With a null region, from the heap. Blocks come zero-filled.
EdidBlock** allocateBlockArray(BlockRegion* region, int32_t count);
EdidBlock* allocateBlock(BlockRegion* region, int32_t index);

// Wherever the allocation came from.
void releaseBlock(EdidBlock* block);
void releaseBlockArray(EdidBlock** blocks);
