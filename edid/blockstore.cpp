// SPDX-License-Identifier: MIT
#include "blockstore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// A region starts on a huge page boundary; an image gets one only when its
// blocks fill at least one huge page.
constexpr std::size_t kRegionAlignment = std::size_t{2} << 20;
constexpr int32_t kRegionMinBlocks = static_cast<int32_t>(kRegionAlignment / kBlockSize);

} // namespace

struct BlockRegion {
    BlockRegion* next = nullptr;
    unsigned char* base = nullptr;
    std::size_t size = 0;
    std::size_t blocksOffset = 0; // the pointer array comes first
    int32_t live = 0;             // allocations handed out and not yet released
};

namespace {

// Every mapped region, newest first.
BlockRegion* regions = nullptr;

std::size_t roundUp(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// False when p is not in a region: the caller then returns it to the heap.
bool releaseFromRegion(const void* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    for (BlockRegion** link = &regions; *link != nullptr; link = &(*link)->next) {
        BlockRegion* region = *link;
        const auto base = reinterpret_cast<std::uintptr_t>(region->base);
        if (address >= base && address < base + region->size) {
            if (--region->live == 0) {
                *link = region->next;
                munmap(region->base, region->size);
                std::free(region);
            }
            return true;
        }
    }
    return false;
}

} // namespace

bool wantsBlockRegion(int32_t count) {
    return !kHeapBlocksOnly && count >= kRegionMinBlocks;
}

BlockRegion* mapBlockRegion(int32_t count) {
    const auto n = static_cast<std::size_t>(count);
    const std::size_t blocksOffset = roundUp(n * sizeof(EdidBlock*), kBlockSize);
    const std::size_t size =
        roundUp(blocksOffset + n * kBlockSize, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    void* record = std::malloc(sizeof(BlockRegion));
    if (record == nullptr) {
        return nullptr;
    }
    auto* region = new (record) BlockRegion{};
    // Mapped one alignment too long, then trimmed to an aligned start.
    const std::size_t length = size + kRegionAlignment;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        std::free(region);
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
    region->base = reinterpret_cast<unsigned char*>(aligned);
    region->size = size;
    region->blocksOffset = blocksOffset;
    region->next = regions;
    regions = region;
    return region;
}

EdidBlock** allocateBlockArray(BlockRegion* region, int32_t count) {
    if (region == nullptr) {
        return static_cast<EdidBlock**>(
            std::calloc(static_cast<std::size_t>(count), sizeof(EdidBlock*)));
    }
    ++region->live;
    return new (region->base) EdidBlock*[count];
}

// Zero-filled: a region is a fresh anonymous mapping, and calloc clears the
// heap block.
EdidBlock* allocateBlock(BlockRegion* region, int32_t index) {
    if (region == nullptr) {
        return static_cast<EdidBlock*>(std::calloc(1, sizeof(EdidBlock)));
    }
    ++region->live;
    return new (region->base + region->blocksOffset + static_cast<std::size_t>(index) * kBlockSize)
        EdidBlock;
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
