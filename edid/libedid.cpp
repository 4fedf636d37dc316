// SPDX-License-Identifier: MIT
#include "libedid.h"

#include "blockio.h"
#include "handles.h"
#include "safewrite.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Decided at the first message, since most runs print none.
const char* messagesApartFrom = nullptr;
FILE* messages = nullptr;

void printInputError(const char* what, const char* path) {
    std::fprintf(edidMessageStream(), "ERROR: Input file \"%s\" %s\n", path, what);
}

void printBadSize(const char* path) {
    std::fprintf(edidMessageStream(),
                 "ERROR: Input file \"%s\" has a bad filesize (not a multiple of %d)\n", path,
                 kBlockSize);
}

void printOutputError(const char* what, const char* path) {
    std::fprintf(edidMessageStream(), "ERROR: Output file \"%s\" %s\n", path, what);
}

// Whether path may name the file that descriptor fd has open (a pipe, a
// terminal, a regular file): false only where the kernel says it does not
// (fd not open, nothing at path for this caller, or another file there).
bool mayNameFileOf(const char* path, int fd) {
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        return errno != EBADF;
    }
    // The kernel's refusal of the name says that it names nothing for this
    // caller; anything else (EIO, ENOMEM) says nothing.
    struct stat named {};
    if (stat(path, &named) != 0) {
        return errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ELOOP &&
               errno != ENAMETOOLONG;
    }
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

} // namespace

void edidKeepMessagesOutOf(const char* outputPath) {
    messagesApartFrom = outputPath;
}

FILE* edidMessageStream() {
    if (messages == nullptr) {
        const bool apart =
            messagesApartFrom != nullptr && mayNameFileOf(messagesApartFrom, STDOUT_FILENO);
        messages = apart ? stderr : stdout;
    }
    return messages;
}

EdidImage::~EdidImage() {
    edidDestroy(this);
}

// ---------------------------------------------------------------------------
// The image

namespace {

// Room for a real EDID (the most blocks one can announce), for one image at a
// time: a run of the tool then takes nothing from the heap, and its blocks lie
// one after another, so that they move in one read and one write. Any other
// image's blocks are allocated one by one.
// The array first, so that a small image's array and blocks share a page.
struct alignas(kBlockSize) FixedImage {
    EdidBlock* array[kMaxStreamBlocks];
    EdidBlock blocks[kMaxStreamBlocks];
};
FixedImage fixed;
int32_t fixedInUse = 0; // the array and the blocks handed out

bool isFixed(const EdidBlock* block) {
    return block >= fixed.blocks && block < fixed.blocks + kMaxStreamBlocks;
}

void releaseBlock(EdidBlock* block) {
    if (isFixed(block)) {
        --fixedInUse;
    } else {
        std::free(block);
    }
}

} // namespace

int edidInit(EdidImage* image, int32_t count) {
    image->numBlocks = 0;
    image->blocks = nullptr;
    if (count < 0) {
        return 0;
    }
    if (count == 0) {
        return 1;
    }
    if (count <= kMaxStreamBlocks && fixedInUse == 0) {
        std::memset(fixed.blocks, 0, static_cast<std::size_t>(count) * kBlockSize);
        for (int32_t i = 0; i < count; ++i) {
            fixed.array[i] = &fixed.blocks[i];
        }
        fixedInUse = count + 1;
        image->blocks = fixed.array;
        image->numBlocks = count;
        return 1;
    }
    image->blocks =
        static_cast<EdidBlock**>(std::calloc(static_cast<std::size_t>(count), sizeof(EdidBlock*)));
    if (image->blocks == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        image->blocks[i] = static_cast<EdidBlock*>(std::calloc(1, sizeof(EdidBlock)));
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
        if (image->blocks == fixed.array) {
            --fixedInUse;
        } else {
            std::free(image->blocks);
        }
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

// Reads until bytes is full or the file ends: the count read, or -1 on an error.
ssize_t readUpTo(int fd, std::span<uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A pipe or kernel attribute file reports size 0 although it holds data, so
// it is read to its end, within the most an EDID can hold.
int readStream(EdidImage* image, int fd, const char* path) {
    constexpr std::size_t limit = static_cast<std::size_t>(kMaxStreamBlocks) * kBlockSize;
    // Static, so that reading a stream needs no allocation that could fail.
    static std::array<uint8_t, limit + 1> buffer;
    const ssize_t got = readUpTo(fd, buffer);
    if (got < 0) {
        printInputError("could not be read.", path);
        return 0;
    }
    const auto length = static_cast<std::size_t>(got);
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
    const Descriptor f(open(path, O_RDONLY));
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
    // Straight from the file into the blocks, in batches.
    const std::span<EdidBlock* const> blocks(image->blocks, static_cast<std::size_t>(count));
    const std::size_t size = blocks.size() * kBlockSize;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = readv(f.get(), blockPieces, gatherBlocks(blocks, done));
        if (n <= 0) {
            printInputError("could not be read.", path);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Writing: where and how the bytes go is the file-replacement policy's
// business; this only hands it the blocks.

int edidWriteFile(EdidImage* image, const char* path) {
    // Messages so far go out before the EDID, should both share a place
    // after all (standard error as the output, with 2>&1). A run without any
    // leaves stdio untouched: each page of code it brings in costs a page fault.
    if (messages != nullptr && __fpending(messages) > 0) {
        std::fflush(messages);
    }
    const std::span<EdidBlock* const> blocks(image->blocks,
                                             static_cast<std::size_t>(image->numBlocks));
    const ByteSource bytes{blocks.size() * kBlockSize,
                           [](const void* source, std::size_t from, const iovec** p) {
                               *p = blockPieces;
                               return gatherBlocks(
                                   *static_cast<const std::span<EdidBlock* const>*>(source), from);
                           },
                           &blocks};
    LeftoverName leftover = "";
    const WriteOutcome outcome = writeFileSafely(path, bytes, leftover);
    if (leftover[0] != '\0') {
        // Written or not, the output is as the status says; what stays beside it is said.
        std::fprintf(edidMessageStream(),
                     "ERROR: Output file \"%s\" %s, but a temporary file may stay beside it: "
                     "\"%s\"\n",
                     path, outcome == WriteOutcome::written ? "was written" : "could not be written",
                     leftover);
        return outcome == WriteOutcome::written ? 1 : 0;
    }
    switch (outcome) {
    case WriteOutcome::written:
        return 1;
    case WriteOutcome::notOpened:
    case WriteOutcome::again:
        printOutputError("could not be opened.", path);
        return 0;
    case WriteOutcome::notWritten:
    case WriteOutcome::inPlace:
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
    return std::memcmp(block->data(), kEdidHeader.data(), kEdidHeader.size()) == 0;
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

constexpr int kAudioDataBlock = 0x20;
constexpr int kVendorSpecificDataBlock = 0x60;
constexpr int kSpeakerAllocationDataBlock = 0x80;

} // namespace

EdidDataBlockWalk edidCEA861DataBlocks(EdidBlock* block) {
    return {block, kCEA861DataBlocks, 0, (*block)[kCEA861DtdOffset], 0};
}

// The one place where a data block's bounds are checked.
int edidCEA861NextDataBlock(EdidDataBlockWalk* walk, EdidDataBlock* dataBlock) {
    EdidBlock& b = *walk->block;
    walk->pos += walk->size;
    walk->size = 0;
    if (walk->outOfBounds || walk->pos >= walk->end) {
        return 0;
    }
    const int header = b[walk->pos];
    const int size = (header & kDataBlockLengthMask) + 1;
    if (walk->pos + size > kDataAreaEnd) {
        walk->outOfBounds = 1;
        return 0;
    }
    // A block that straddles byte 2's offset is a mis-sized header, not part
    // of the collection.
    if (walk->pos + size > walk->end) {
        return 0;
    }
    walk->size = size;
    *dataBlock = {header & kDataBlockTagMask, &b[walk->pos + 1], size - 1};
    return 1;
}

void edidCEA861RemoveDataBlock(EdidDataBlockWalk* walk) {
    EdidBlock& b = *walk->block;
    const int size = walk->size;
    std::memmove(&b[walk->pos], &b[walk->pos + size],
                 static_cast<std::size_t>(kDataAreaEnd - (walk->pos + size)));
    // Stale copies here would read as timings the sink never announced.
    std::memset(&b[kDataAreaEnd - size], 0, static_cast<std::size_t>(size));
    walk->end -= size;
    walk->size = 0;
    b[kCEA861DtdOffset] = static_cast<uint8_t>(walk->end);
}

int edidCEA861IsAudioDataBlock(const EdidDataBlock* dataBlock) {
    return dataBlock->tagCode == kAudioDataBlock;
}

int edidCEA861IsSpeakerAllocationDataBlock(const EdidDataBlock* dataBlock) {
    return dataBlock->tagCode == kSpeakerAllocationDataBlock;
}

int edidCEA861IsHdmiVendorDataBlock(const EdidDataBlock* dataBlock) {
    return dataBlock->tagCode == kVendorSpecificDataBlock &&
           dataBlock->payloadLength >= static_cast<int>(hdmi_header.size()) &&
           std::memcmp(dataBlock->payload, hdmi_header.data(), hdmi_header.size()) == 0;
}

int edidCEA861StripDataBlocks(EdidBlock* block, DataBlockFilter filter, void* userData) {
    EdidDataBlock dataBlock;
    // Checked in full before anything moves, so that a refusal leaves the block as it was.
    EdidDataBlockWalk check = edidCEA861DataBlocks(block);
    while (edidCEA861NextDataBlock(&check, &dataBlock)) {
    }
    if (check.outOfBounds) {
        std::fprintf(edidMessageStream(), "ERROR: CEA861 block table address out of bounds.\n");
        return 0;
    }
    int removed = 0;
    EdidDataBlockWalk walk = edidCEA861DataBlocks(block);
    while (edidCEA861NextDataBlock(&walk, &dataBlock)) {
        if (filter(block, dataBlock.tagCode, dataBlock.payload, dataBlock.payloadLength,
                   userData) != 0) {
            edidCEA861RemoveDataBlock(&walk);
            ++removed;
        }
    }
    return removed;
}
