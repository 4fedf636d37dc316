// SPDX-License-Identifier: MIT
#include "libedid.h"

#include "safewrite.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Large enough that reading a big EDID costs few system calls.
constexpr std::size_t kIoBufferSize = 1 << 16;
using IoBuffer = std::array<char, kIoBufferSize>;

void printInputError(const char* what, const char* path) {
    std::printf("ERROR: Input file \"%s\" %s\n", path, what);
}

void printBadSize(const char* path) {
    std::printf("ERROR: Input file \"%s\" has a bad filesize (not a multiple of %d)\n", path,
                kBlockSize);
}

void printOutputError(const char* what, const char* path) {
    std::printf("ERROR: Output file \"%s\" %s\n", path, what);
}

} // namespace

EdidImage::~EdidImage() {
    edidDestroy(this);
}

// ---------------------------------------------------------------------------
// Block storage
//
// Each block is allocated and released on its own. A large image takes its
// pointer array and its blocks from one region mapped for it, in huge pages
// where the kernel offers them, so that half a million blocks cost neither a
// heap header nor a page fault each; the region is unmapped with the last
// allocation it holds. Small images use the heap, and so does every image
// under a sanitizer, which sees a block's bounds only there.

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

struct BlockRegion {
    BlockRegion* next = nullptr;
    unsigned char* base = nullptr;
    std::size_t size = 0;
    std::size_t blocksOffset = 0; // the pointer array comes first
    int32_t live = 0;             // allocations handed out and not yet released
};

// Every mapped region, newest first. The library runs on one thread.
BlockRegion* regions = nullptr;

std::size_t roundUp(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

BlockRegion* mapRegion(int32_t count) {
    const auto n = static_cast<std::size_t>(count);
    const std::size_t blocksOffset = roundUp(n * sizeof(EdidBlock*), kBlockSize);
    const std::size_t size =
        roundUp(blocksOffset + n * kBlockSize, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    auto* region = new (std::nothrow) BlockRegion{};
    if (region == nullptr) {
        return nullptr;
    }
    // Mapped one alignment too long, then trimmed to an aligned start.
    const std::size_t length = size + kRegionAlignment;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        delete region;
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

EdidBlock** allocatePointerArray(BlockRegion* region, int32_t count) {
    if (region == nullptr) {
        return new (std::nothrow) EdidBlock*[count];
    }
    ++region->live;
    return new (region->base) EdidBlock*[count];
}

// Zero-filled: a region is a fresh anonymous mapping, and the heap block is
// value-initialised.
EdidBlock* allocateBlock(BlockRegion* region, int32_t index) {
    if (region == nullptr) {
        return new (std::nothrow) EdidBlock{};
    }
    ++region->live;
    return new (region->base + region->blocksOffset + static_cast<std::size_t>(index) * kBlockSize)
        EdidBlock;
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
                delete region;
            }
            return true;
        }
    }
    return false;
}

void releaseBlock(EdidBlock* block) {
    if (!releaseFromRegion(block)) {
        delete block;
    }
}

void releasePointerArray(EdidBlock** blocks) {
    if (!releaseFromRegion(blocks)) {
        delete[] blocks;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The image

int edidInit(EdidImage* image, int32_t count) {
    image->numBlocks = 0;
    image->blocks = nullptr;
    if (count < 0) {
        return 0;
    }
    if (count == 0) {
        return 1;
    }
    BlockRegion* region = nullptr;
    if (!kHeapBlocksOnly && count >= kRegionMinBlocks) {
        region = mapRegion(count);
        if (region == nullptr) {
            return 0;
        }
    }
    image->blocks = allocatePointerArray(region, count);
    if (image->blocks == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        image->blocks[i] = allocateBlock(region, i);
        if (image->blocks[i] == nullptr) {
            image->numBlocks = i;
            edidDestroy(image);
            return 0;
        }
    }
    image->numBlocks = count;
    return 1;
}

// Also resets the fields, so that a later destructor or edidDestroy is harmless.
void edidDestroy(EdidImage* image) {
    if (image->blocks != nullptr) {
        for (int32_t i = 0; i < image->numBlocks; ++i) {
            releaseBlock(image->blocks[i]);
        }
        releasePointerArray(image->blocks);
    }
    image->blocks = nullptr;
    image->numBlocks = 0;
}

EdidBlock* edidBlock(EdidImage* image, int32_t index) {
    return image->blocks[index];
}

// Growing is not supported: a count above the current one leaves the image as it is.
int32_t edidTruncate(EdidImage* image, int32_t newCount) {
    const int32_t before = image->numBlocks;
    if (newCount < 0) {
        newCount = 0;
    }
    if (newCount >= before) {
        return before;
    }
    for (int32_t i = newCount; i < before; ++i) {
        releaseBlock(image->blocks[i]);
        image->blocks[i] = nullptr;
    }
    image->numBlocks = newCount;
    return before;
}

void edidCopyBlock(EdidBlock* destination, const EdidBlock* source) {
    if (destination != source) {
        *destination = *source;
    }
}

int edidZeroExtensions(EdidBlock* block) {
    const int before = (*block)[kExtensionCount];
    (*block)[kExtensionCount] = 0;
    return before;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Blocks that lie one after another in memory (those of a region) move in one
// call, which the stream passes straight to the system.
int32_t contiguousRun(EdidImage* image, int32_t first) {
    const auto start = reinterpret_cast<std::uintptr_t>(image->blocks[first]);
    int32_t n = 1;
    while (first + n < image->numBlocks &&
           reinterpret_cast<std::uintptr_t>(image->blocks[first + n]) ==
               start + static_cast<std::uintptr_t>(n) * kBlockSize) {
        ++n;
    }
    return n;
}

// A pipe or kernel attribute file reports size 0 although it holds data, so
// it is read to its end, within the most an EDID can hold.
int readStream(EdidImage* image, FILE* f, const char* path) {
    constexpr std::size_t limit = static_cast<std::size_t>(kMaxStreamBlocks) * kBlockSize;
    // Static, so that reading a stream needs no allocation that could fail.
    static std::array<uint8_t, limit + 1> buffer;
    std::size_t length = 0;
    while (length < buffer.size()) {
        const std::size_t got = std::fread(buffer.data() + length, 1, buffer.size() - length, f);
        if (got == 0) {
            break;
        }
        length += got;
    }
    if (std::ferror(f)) {
        printInputError("could not be read.", path);
        return 0;
    }
    if (length > limit) {
        printInputError("is too large.", path);
        return 0;
    }
    if (length % kBlockSize != 0) {
        printBadSize(path);
        return 0;
    }
    if (!edidInit(image, static_cast<int32_t>(length / kBlockSize))) {
        printInputError("is too large.", path);
        return 0;
    }
    for (int32_t i = 0; i < image->numBlocks; ++i) {
        std::memcpy(image->blocks[i]->data(), buffer.data() + std::size_t(i) * kBlockSize,
                    kBlockSize);
    }
    return 1;
}

} // namespace

int edidReadFile(EdidImage* image, const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        printInputError("could not be opened.", path);
        return 0;
    }
    if ((st.st_size & (kBlockSize - 1)) != 0) {
        printBadSize(path);
        return 0;
    }
    IoBuffer buffer; // declared first, so that it outlives the stream
    File f(std::fopen(path, "rb"));
    if (!f) {
        printInputError("could not be opened.", path);
        return 0;
    }
    if (st.st_size == 0) {
        return readStream(image, f.get(), path);
    }
    const off_t count = st.st_size / kBlockSize;
    if (count > INT32_MAX || !edidInit(image, static_cast<int32_t>(count))) {
        printInputError("is too large.", path);
        return 0;
    }
    std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
    for (int32_t i = 0; i < image->numBlocks;) {
        const int32_t run = contiguousRun(image, i);
        const std::size_t bytes = static_cast<std::size_t>(run) * kBlockSize;
        if (std::fread(image->blocks[i]->data(), 1, bytes, f.get()) != bytes) {
            printInputError("could not be read.", path);
            return 0;
        }
        i += run;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Writing: where and how the bytes go is the file-replacement policy's
// business; this only hands it the blocks as one run of bytes.

int edidWriteFile(EdidImage* image, const char* path) {
    // Messages so far must reach standard output before the EDID, which may
    // go to the same place (/dev/stdout).
    std::fflush(stdout);
    const std::size_t size = static_cast<std::size_t>(image->numBlocks) * kBlockSize;
    std::unique_ptr<uint8_t[]> copy;
    std::span<const uint8_t> bytes;
    if (image->numBlocks > 0 && contiguousRun(image, 0) == image->numBlocks) {
        bytes = {image->blocks[0]->data(), size};
    } else if (size > 0) {
        copy.reset(new (std::nothrow) uint8_t[size]);
        if (!copy) {
            printOutputError("could not be written.", path);
            return 0;
        }
        for (int32_t i = 0; i < image->numBlocks; ++i) {
            std::memcpy(copy.get() + std::size_t(i) * kBlockSize, image->blocks[i]->data(),
                        kBlockSize);
        }
        bytes = {copy.get(), size};
    }
    switch (writeFileSafely(path, bytes)) {
    case WriteOutcome::written:
        return 1;
    case WriteOutcome::notOpened:
        printOutputError("could not be opened.", path);
        return 0;
    case WriteOutcome::notWritten:
        printOutputError("could not be written.", path);
        return 0;
    case WriteOutcome::notRestored:
        printOutputError("could not be written and may be damaged.", path);
        return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Validation and checksums

namespace {

// Kept modulo 256 throughout, so that the compiler adds many bytes at a time.
uint8_t sumOf(std::span<const uint8_t> bytes) {
    uint8_t sum = 0;
    for (const uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
    }
    return sum;
}

} // namespace

int edidIsValid(EdidImage* image, std::span<char, kErrorTextSize> errorText) {
    if (image->numBlocks <= 0) {
        std::snprintf(errorText.data(), errorText.size(), "EDID must have at least one block");
        return 0;
    }
    if (!edidFirstBlockHeaderValid(image->blocks[0])) {
        std::snprintf(errorText.data(), errorText.size(), "First block has an invalid header");
        return 0;
    }
    for (int32_t i = 0; i < image->numBlocks; ++i) {
        if (!edidChecksumValid(image->blocks[i])) {
            std::snprintf(errorText.data(), errorText.size(),
                          "Block number %d has an invalid checksum", static_cast<int>(i));
            return 0;
        }
    }
    return 1;
}

int edidFirstBlockHeaderValid(const EdidBlock* block) {
    return std::memcmp(block->data(), header.data(), header.size()) == 0;
}

int edidChecksumValid(const EdidBlock* block) {
    return sumOf(*block) == 0;
}

void edidFixChecksum(EdidBlock* block) {
    const uint8_t sum = sumOf(std::span(*block).first<kChecksum>());
    (*block)[kChecksum] = static_cast<uint8_t>(0x100 - sum);
}

// ---------------------------------------------------------------------------
// CEA-861 extension edits

EdidBlock* edidFindExtensionBlock(EdidImage* image, int tag, int32_t* index) {
    for (int32_t i = 1; i < image->numBlocks; ++i) {
        if ((*image->blocks[i])[kExtensionTag] == tag) {
            if (index != nullptr) {
                *index = i;
            }
            return image->blocks[i];
        }
    }
    return nullptr;
}

int edidCEA861Version(const EdidBlock* block) {
    return (*block)[kCEA861Revision];
}

int edidCEA861ClearDTDFlag(EdidBlock* block, int mask) {
    uint8_t& flags = (*block)[kCEA861Flags];
    if ((flags & mask) == 0) {
        return 0;
    }
    flags = static_cast<uint8_t>(flags & ~mask);
    return 1;
}

namespace {

// Everything from the first data block to the checksum moves as one: the
// collection, the detailed timing descriptors and whatever pads the block.
constexpr int kDataAreaEnd = kChecksum;

int dataBlockSize(const EdidBlock& b, int pos) {
    return (b[pos] & kDataBlockLengthMask) + 1;
}

// Where the walk stops: after the last data block that lies wholly below end.
// A block that straddles end is a mis-sized header, not part of the
// collection. -1 when a header announces a block past the data area.
int collectionLimit(const EdidBlock& b, int end) {
    int pos = kCEA861DataBlocks;
    while (pos < end) {
        const int size = dataBlockSize(b, pos);
        if (pos + size > kDataAreaEnd) {
            return -1;
        }
        if (pos + size > end) {
            break;
        }
        pos += size;
    }
    return pos;
}

} // namespace

int edidCEA861StripDataBlocks(EdidBlock* block, DataBlockFilter filter, void* userData) {
    EdidBlock& b = *block;
    int end = b[kCEA861DtdOffset];
    // Checked in full before anything moves, so that a refusal leaves the block as it was.
    int limit = collectionLimit(b, end);
    if (limit < 0) {
        std::printf("ERROR: CEA861 block table address out of bounds.\n");
        return 0;
    }
    int removed = 0;
    int pos = kCEA861DataBlocks;
    while (pos < limit) {
        const int size = dataBlockSize(b, pos);
        const int tag = b[pos] & kDataBlockTagMask;
        if (filter(block, tag, &b[pos + 1], size - 1, userData) != 0) {
            std::memmove(&b[pos], &b[pos + size],
                         static_cast<std::size_t>(kDataAreaEnd - (pos + size)));
            // Stale copies here would read as timings the sink never announced.
            std::memset(&b[kDataAreaEnd - size], 0, static_cast<std::size_t>(size));
            limit -= size;
            end -= size;
            ++removed;
        } else {
            pos += size;
        }
    }
    b[kCEA861DtdOffset] = static_cast<uint8_t>(end);
    return removed;
}
