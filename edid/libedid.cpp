#include "libedid.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Large enough that a big EDID costs few system calls, and that an EDID of
// 256 blocks reaches a debugfs file in the one write the kernel takes.
constexpr std::size_t kIoBufferSize = 1 << 16;
using IoBuffer = std::array<char, kIoBufferSize>;

constexpr int kMaxSymlinkDepth = 40;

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
    std::vector<uint8_t> buffer(limit + 1);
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
// Writing
//
// A regular output file is replaced atomically through a temporary file
// beside it, so that a failed write (a full disk, a size limit) never leaves
// a partial EDID behind, nor destroys the input when both paths are the same.
// Anything else (a device, a FIFO, a debugfs file) is written in place.

namespace {

// The buffer must outlive the stream: the caller closes it.
int writeBlocks(EdidImage* image, FILE* f, IoBuffer& buffer) {
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    for (int32_t i = 0; i < image->numBlocks;) {
        const int32_t run = contiguousRun(image, i);
        const std::size_t bytes = static_cast<std::size_t>(run) * kBlockSize;
        if (std::fwrite(image->blocks[i]->data(), 1, bytes, f) != bytes) {
            return 0;
        }
        i += run;
    }
    return std::fflush(f) == 0;
}

int writeInPlace(EdidImage* image, const char* path) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        printOutputError("could not be opened.", path);
        return 0;
    }
    IoBuffer buffer;
    int ok = writeBlocks(image, f, buffer);
    if (std::fclose(f) != 0) {
        ok = 0;
    }
    if (!ok) {
        printOutputError("could not be written.", path);
    }
    return ok;
}

struct ReplaceTarget {
    std::string path; // the file that is replaced or created, links followed
    bool exists = false;
    struct stat st {};
};

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Finds the regular file that path names, or the place where it would be
// created; false when the output is something else and goes in place.
bool findReplaceTarget(const char* path, ReplaceTarget* target) {
    // These name an open descriptor (a shell redirection, maybe of a deleted
    // file): replacing whatever they resolve to would miss it.
    const std::string_view p = path;
    if (p.starts_with("/proc/") || p.starts_with("/dev/fd/") || p == "/dev/stdout" ||
        p == "/dev/stderr") {
        return false;
    }
    if (stat(path, &target->st) == 0) {
        if (!S_ISREG(target->st.st_mode)) {
            return false;
        }
        char* real = realpath(path, nullptr);
        if (real == nullptr) {
            return false;
        }
        target->path = real;
        std::free(real);
        target->exists = true;
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    // Absent: the path itself, or where a dangling link chain ends.
    std::string current = path;
    for (int depth = 0; depth < kMaxSymlinkDepth; ++depth) {
        struct stat lst {};
        if (lstat(current.c_str(), &lst) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            target->path = current;
            return true;
        }
        if (!S_ISLNK(lst.st_mode)) {
            return false;
        }
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = readlink(current.c_str(), link.data(), PATH_MAX);
        if (n < 0) {
            return false;
        }
        std::string next(link.data(), static_cast<std::size_t>(n));
        if (next.empty()) {
            return false;
        }
        current = next[0] == '/' ? next : directoryOf(current) + "/" + next;
    }
    return false;
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void syncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// While a temporary file exists, termination signals wait, so that it is
// always renamed or removed; and a file size limit fails the write rather
// than killing the process, in place or not.
class WriteSignalGuard {
  public:
    explicit WriteSignalGuard(bool holdTermination) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &oldSizeAction_);
        sigset_t held;
        sigemptyset(&held);
        if (holdTermination) {
            for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
                sigaddset(&held, sig);
            }
        }
        sigprocmask(SIG_BLOCK, &held, &oldMask_);
    }
    ~WriteSignalGuard() {
        sigaction(SIGXFSZ, &oldSizeAction_, nullptr);
        sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    WriteSignalGuard(const WriteSignalGuard&) = delete;
    WriteSignalGuard& operator=(const WriteSignalGuard&) = delete;

  private:
    struct sigaction oldSizeAction_ {};
    sigset_t oldMask_{};
};

// -1 when the target cannot be replaced (no temporary file beside it, a file
// system without permission bits, a sticky directory, a bind mount): the
// caller then writes in place.
int replaceFile(EdidImage* image, const char* path, const ReplaceTarget& target) {
    if (target.exists && faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
        printOutputError("could not be opened.", path);
        return 0;
    }
    const std::string directory = directoryOf(target.path);
    std::string name = target.path.substr(target.path.rfind('/') + 1);
    name = name.substr(0, 200); // keeps the temporary name within NAME_MAX
    std::string temp = directory + "/." + name + ".XXXXXX";

    const WriteSignalGuard guard(true);
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (target.exists && fchown(fd, target.st.st_uid, target.st.st_gid) != 0) {
        // Only privileged users can give a file away; the bits are what matter.
    }
    const mode_t mode = target.exists ? (target.st.st_mode & 07777) : (0666 & ~currentUmask());
    FILE* f = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        close(fd);
        unlink(temp.c_str());
        return -1;
    }
    IoBuffer buffer;
    int ok = writeBlocks(image, f, buffer);
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        printOutputError("could not be written.", path);
        return 0;
    }
    if (std::rename(temp.c_str(), target.path.c_str()) != 0) {
        unlink(temp.c_str());
        return -1;
    }
    syncDirectory(directory);
    return 1;
}

} // namespace

int edidWriteFile(EdidImage* image, const char* path) {
    // Messages so far must reach standard output before the EDID, which may
    // go to the same place (/dev/stdout).
    std::fflush(stdout);
    ReplaceTarget target;
    if (findReplaceTarget(path, &target)) {
        const int result = replaceFile(image, path, target);
        if (result >= 0) {
            return result;
        }
    }
    const WriteSignalGuard guard(false);
    return writeInPlace(image, path);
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
