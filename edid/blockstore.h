// SPDX-License-Identifier: MIT
// Where an image's blocks live.
//
// Each block is allocated and released on its own, as the image expects, but
// an image takes its pointer array and all its blocks from one region made
// for it, the blocks one after another: the whole image then moves with one
// read and one write, straight between the file and the blocks. A real EDID
// (up to 256 blocks) gets static storage set aside for one image at a time,
// so that the tool's run takes nothing from the heap. A region as large as a
// huge page is mapped for it, in huge pages where the kernel offers them, so
// that half a million blocks cost neither a heap header nor a page fault
// each; any other comes from the heap. The region goes with the last
// allocation it holds. Under a sanitizer, which sees a block's bounds only
// so, each block is a heap allocation of its own.
//
// One thread only. Every allocation returns nullptr when memory runs out.
#pragma once

#include <cstdint>

#include "libedid.h"

struct BlockRegion;

// Whether the blocks of an image get a region (not under a sanitizer).
bool wantsBlockRegion();
// Room for count blocks and their pointer array.
BlockRegion* makeBlockRegion(int32_t count);

// With a null region, from the heap. Blocks come zero-filled.
EdidBlock** allocateBlockArray(BlockRegion* region, int32_t count);
EdidBlock* allocateBlock(BlockRegion* region, int32_t index);

// Wherever the allocation came from.
void releaseBlock(EdidBlock* block);
void releaseBlockArray(EdidBlock** blocks);
