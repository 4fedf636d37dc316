// SPDX-License-Identifier: MIT
#include "blockstore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapBlocksOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapBlocksOnly = true;
#else
constexpr bool kHeapBlocksOnly = false;
#endif
#else
constexpr bool kHeapBlocksOnly = false;
#endif

// A mapped region starts on a huge page boundary; an image gets one only
// when its blocks fill at least one huge page.
constexpr std::size_t kRegionAlignment = std::size_t{2} << 20;
constexpr int32_t kMappedMinBlocks = static_cast<int32_t>(kRegionAlignment / kBlockSize);

enum class Source { fixed, heap, mapped };

} // namespace

// The region's first bytes; then the pointer array, then the blocks.
struct BlockRegion {
    BlockRegion* next;
    std::size_t size; // all of it, this record included
    std::size_t blocksOffset;
    int32_t live; // allocations handed out and not yet released
    Source source;
};

namespace {

constexpr std::size_t roundUp(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

constexpr std::size_t kArrayOffset = roundUp(sizeof(BlockRegion), alignof(EdidBlock*));

constexpr std::size_t blocksOffsetFor(std::size_t count) {
    return roundUp(kArrayOffset + count * sizeof(EdidBlock*), kBlockSize);
}

// Every region, newest first.
BlockRegion* regions = nullptr;

// Room for any real EDID (the most blocks one can announce), so that a run of
// the tool takes nothing from the heap, whose first use costs a small EDID's
// run about a twentieth of its time. Zero-filled at the start; cleared again
// before it is handed out a second time.
alignas(kBlockSize) unsigned char fixedRegion[blocksOffsetFor(kMaxStreamBlocks) +
                                              std::size_t{kMaxStreamBlocks} * kBlockSize];
bool fixedRegionInUse = false;
bool fixedRegionUsed = false;

unsigned char* bytesOf(BlockRegion* region) {
    return reinterpret_cast<unsigned char*>(region);
}

// Zero-filled, on a huge page boundary; nullptr when it cannot be mapped.
void* mapAligned(std::size_t size) {
    // Mapped one alignment too long, then trimmed to an aligned start.
    const std::size_t length = size + kRegionAlignment;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(start, kRegionAlignment);
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    if (start + length > aligned + size) {
        munmap(reinterpret_cast<void*>(aligned + size), start + length - (aligned + size));
    }
#ifdef MADV_HUGEPAGE
    // Only a hint: without huge pages the region is merely slower to fill.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

// False when p is not in a region: the caller then returns it to the heap.
bool releaseFromRegion(const void* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    for (BlockRegion** link = &regions; *link != nullptr; link = &(*link)->next) {
        BlockRegion* region = *link;
        const auto base = reinterpret_cast<std::uintptr_t>(region);
        if (address >= base && address < base + region->size) {
            if (--region->live == 0) {
                *link = region->next;
                switch (region->source) {
                case Source::fixed:
                    fixedRegionInUse = false;
                    break;
                case Source::heap:
                    std::free(region);
                    break;
                case Source::mapped:
                    munmap(region, region->size);
                    break;
                }
            }
            return true;
        }
    }
    return false;
}

} // namespace

bool wantsBlockRegion() {
    return !kHeapBlocksOnly;
}

BlockRegion* makeBlockRegion(int32_t count) {
    const auto n = static_cast<std::size_t>(count);
    if (count < 0 || n > (SIZE_MAX - 2 * kRegionAlignment) / (sizeof(EdidBlock*) + kBlockSize)) {
        return nullptr;
    }
    const std::size_t blocksOffset = blocksOffsetFor(n);
    std::size_t size = blocksOffset + n * kBlockSize;
    void* memory = nullptr;
    Source source = Source::heap;
    if (count >= kMappedMinBlocks) {
        source = Source::mapped;
        size = roundUp(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
        memory = mapAligned(size);
    } else if (size <= sizeof fixedRegion && !fixedRegionInUse) {
        source = Source::fixed;
        memory = fixedRegion;
        if (fixedRegionUsed) {
            std::memset(memory, 0, size);
        }
        fixedRegionInUse = true;
        fixedRegionUsed = true;
    } else {
        memory = std::calloc(1, size);
    }
    if (memory == nullptr) {
        return nullptr;
    }
    regions = new (memory) BlockRegion{regions, size, blocksOffset, 0, source};
    return regions;
}

EdidBlock** allocateBlockArray(BlockRegion* region, int32_t count) {
    if (region == nullptr) {
        return static_cast<EdidBlock**>(
            std::calloc(static_cast<std::size_t>(count), sizeof(EdidBlock*)));
    }
    ++region->live;
    return new (bytesOf(region) + kArrayOffset) EdidBlock*[count];
}

// Zero-filled: every region is cleared or fresh, and calloc clears a heap
// block.
EdidBlock* allocateBlock(BlockRegion* region, int32_t index) {
    if (region == nullptr) {
        return static_cast<EdidBlock*>(std::calloc(1, sizeof(EdidBlock)));
    }
    ++region->live;
    return new (bytesOf(region) + region->blocksOffset +
                static_cast<std::size_t>(index) * kBlockSize) EdidBlock;
}

void releaseBlock(EdidBlock* block) {
    if (!releaseFromRegion(block)) {
        std::free(block);
    }
}

void releaseBlockArray(EdidBlock** blocks) {
    if (!releaseFromRegion(blocks)) {
        std::free(blocks);
    }
}
