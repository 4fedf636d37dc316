// SPDX-License-Identifier: MIT
// libFuzzer target: the library and the tool's two conversions on arbitrary
// bytes, checked against a model of what each must leave behind.
//
// The whole 128-byte blocks of the input form the image, as the reader would
// fill it; bytes left over pick the decisions of a filter for a walk of every
// block. Most mutated inputs fail validation, so the conversions also run on
// a copy whose header and checksums are repaired, or they would rarely run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "conversions.h"
#include "libedid.h"

namespace {

constexpr int kDataAreaEnd = kChecksum; // bytes 4 to 126 move as one

void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "edidtrim-fuzz: violated: %s\n", property);
        std::abort();
    }
}

uint8_t checksumFor(const EdidBlock& b) {
    unsigned sum = 0;
    for (int i = 0; i < kChecksum; ++i) {
        sum += b[i];
    }
    return static_cast<uint8_t>(-sum);
}

EdidBlock withSoundChecksum(EdidBlock b) {
    b[kChecksum] = checksumFor(b);
    return b;
}

bool sound(const EdidBlock& b) {
    return checksumFor(b) == b[kChecksum];
}

// ---------------------------------------------------------------------------
// Images

void fill(EdidImage* image, const std::vector<EdidBlock>& blocks) {
    check(edidInit(image, static_cast<int32_t>(blocks.size())) == 1, "edidInit allocates");
    check(image->numBlocks == static_cast<int32_t>(blocks.size()), "edidInit sets the count");
    for (int32_t i = 0; i < image->numBlocks; ++i) {
        check(*edidBlock(image, i) == EdidBlock{}, "edidInit zero-fills");
        edidCopyBlock(edidBlock(image, i), &blocks[static_cast<std::size_t>(i)]);
    }
}

std::vector<EdidBlock> contents(EdidImage* image) {
    std::vector<EdidBlock> blocks;
    for (int32_t i = 0; i < image->numBlocks; ++i) {
        blocks.push_back(*edidBlock(image, i));
    }
    return blocks;
}

bool validates(EdidImage* image) {
    char errorText[kErrorTextSize] = {};
    return edidIsValid(image, errorText) == 1;
}

// Validation: the reason is the first fault in the order header, checksums.
void checkValidation(const std::vector<EdidBlock>& blocks) {
    EdidImage image;
    fill(&image, blocks);
    std::string expected;
    if (blocks.empty()) {
        expected = "EDID must have at least one block";
    } else if (std::memcmp(blocks[0].data(), header.data(), header.size()) != 0) {
        expected = "First block has an invalid header";
    } else {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (!sound(blocks[i])) {
                expected = "Block number " + std::to_string(i) + " has an invalid checksum";
                break;
            }
        }
    }
    char errorText[kErrorTextSize];
    std::memset(errorText, 'x', sizeof errorText);
    const int valid = edidIsValid(&image, errorText);
    check(valid == (expected.empty() ? 1 : 0), "edidIsValid accepts exactly sound images");
    if (!valid) {
        check(std::memchr(errorText, '\0', sizeof errorText) != nullptr, "reason is terminated");
        check(expected == errorText, "edidIsValid gives the first reason");
    }
    check(contents(&image) == blocks, "validation changes nothing");
}

// ---------------------------------------------------------------------------
// The data block walk, modelled as a list of data blocks cut out of the area

struct DataBlock {
    int pos;
    int size;
};

struct Collection {
    bool outOfBounds = false;
    std::vector<DataBlock> blocks; // those lying wholly below byte 2's offset
};

Collection collectionOf(const EdidBlock& b) {
    Collection c;
    const int end = b[kCEA861DtdOffset];
    int pos = kCEA861DataBlocks;
    while (pos < end) {
        const int size = (b[pos] & kDataBlockLengthMask) + 1;
        if (pos + size > kDataAreaEnd) {
            c.outOfBounds = true;
            c.blocks.clear();
            return c;
        }
        if (pos + size > end) {
            break; // a mis-sized header: the collection ends before it
        }
        c.blocks.push_back({pos, size});
        pos += size;
    }
    return c;
}

// The input with the chosen data blocks cut out of the area and zeros put
// before byte 127; byte 2 lowered by the bytes cut. Byte 3 and 127 as given.
EdidBlock cutOut(const EdidBlock& in, const Collection& c, const std::vector<bool>& remove) {
    std::vector<bool> gone(kBlockSize, false);
    int removedBytes = 0;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        if (remove[i]) {
            for (int k = 0; k < c.blocks[i].size; ++k) {
                gone[static_cast<std::size_t>(c.blocks[i].pos + k)] = true;
            }
            removedBytes += c.blocks[i].size;
        }
    }
    EdidBlock out{};
    out[kExtensionTag] = in[kExtensionTag];
    out[kCEA861Revision] = in[kCEA861Revision];
    out[kCEA861DtdOffset] = static_cast<uint8_t>(in[kCEA861DtdOffset] - removedBytes);
    out[kCEA861Flags] = in[kCEA861Flags];
    int to = kCEA861DataBlocks;
    for (int from = kCEA861DataBlocks; from < kDataAreaEnd; ++from) {
        if (!gone[static_cast<std::size_t>(from)]) {
            out[static_cast<std::size_t>(to++)] = in[static_cast<std::size_t>(from)];
        }
    }
    out[kChecksum] = in[kChecksum];
    return out;
}

bool hdmiRule(const EdidBlock& in, const DataBlock& d) {
    const int tag = in[static_cast<std::size_t>(d.pos)] >> 5;
    if (tag == 1 || tag == 4) { // audio, speaker allocation
        return true;
    }
    return tag == 3 && d.size >= 4 && in[static_cast<std::size_t>(d.pos + 1)] == 0x03 &&
           in[static_cast<std::size_t>(d.pos + 2)] == 0x0C &&
           in[static_cast<std::size_t>(d.pos + 3)] == 0x00;
}

std::vector<bool> hdmiDecisions(const EdidBlock& in, const Collection& c) {
    std::vector<bool> remove;
    for (const DataBlock& d : c.blocks) {
        remove.push_back(hdmiRule(in, d));
    }
    return remove;
}

// Bit n of the bytes, cycling; none means keep.
int bitOf(std::span<const uint8_t> bits, std::size_t n) {
    if (bits.empty()) {
        return 0;
    }
    return (bits[n / 8 % bits.size()] >> (n % 8)) & 1;
}

struct Offer {
    int tagCode;
    int payloadLength;
    std::vector<uint8_t> payload;
    bool removed;
};

// Wraps a filter to record what the walk offers it and what it decided.
struct Recorder {
    const EdidBlock* walked;
    DataBlockFilter inner; // or, when null, the decisions below
    std::span<const uint8_t> bits;
    std::vector<Offer> offers;
};

int recordingFilter(EdidBlock* block, int tagCode, const uint8_t* payload, int payloadLength,
                    void* userData) {
    auto* r = static_cast<Recorder*>(userData);
    check(block == r->walked, "the filter gets the walked block");
    check(payloadLength >= 0 && payloadLength <= kDataBlockLengthMask, "payload length in range");
    check(payload > block->data() + kCEA861DataBlocks &&
              payload + payloadLength <= block->data() + kDataAreaEnd,
          "payload lies in the data area");
    const int decision = r->inner != nullptr
                             ? r->inner(block, tagCode, payload, payloadLength, nullptr)
                             : bitOf(r->bits, r->offers.size());
    r->offers.push_back({tagCode, payloadLength,
                         std::vector<uint8_t>(payload, payload + payloadLength), decision != 0});
    return decision;
}

// Walks a copy of the block and checks it against the model.
void checkWalk(const EdidBlock& in, DataBlockFilter inner, std::span<const uint8_t> bits) {
    EdidBlock b = in;
    Recorder r{&b, inner, bits, {}};
    const int removed = edidCEA861StripDataBlocks(&b, recordingFilter, &r);
    const Collection c = collectionOf(in);
    if (c.outOfBounds) {
        check(removed == 0, "a refused walk removes nothing");
        check(r.offers.empty(), "a refused walk offers nothing");
        check(b == in, "a refused walk changes nothing");
        return;
    }
    check(r.offers.size() == c.blocks.size(), "each block of the collection is offered once");
    std::vector<bool> remove;
    int count = 0;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        const DataBlock& d = c.blocks[i];
        const Offer& o = r.offers[i];
        check(o.tagCode == (in[static_cast<std::size_t>(d.pos)] & kDataBlockTagMask),
              "offered tag code");
        check(o.payloadLength == d.size - 1, "offered payload length");
        check(o.payload == std::vector<uint8_t>(in.data() + d.pos + 1, in.data() + d.pos + d.size),
              "offered payload");
        remove.push_back(o.removed);
        count += o.removed ? 1 : 0;
    }
    check(removed == count, "the walk counts the blocks removed");
    if (inner == stripHdmiCallback) {
        check(remove == hdmiDecisions(in, c), "stripHdmiCallback picks audio, speaker, HDMI");
    }
    check(b == cutOut(in, c, remove), "the walk cuts out exactly the removed blocks");
    check(removed == 0 || b[kCEA861DtdOffset] >= kCEA861DataBlocks, "byte 2 stays at 4 or above");
}

void checkClearFlag(const EdidBlock& in, int mask) {
    EdidBlock b = in;
    const int cleared = edidCEA861ClearDTDFlag(&b, mask);
    EdidBlock expected = in;
    if ((in[kCEA861Flags] & mask) != 0) {
        expected[kCEA861Flags] = static_cast<uint8_t>(in[kCEA861Flags] & ~mask);
    }
    check(cleared == ((in[kCEA861Flags] & mask) != 0 ? 1 : 0), "clear reports a set flag");
    check(b == expected, "clear changes exactly the mask bits");
}

// ---------------------------------------------------------------------------
// The conversions on a valid image

void checkDefaultConversion(const std::vector<EdidBlock>& in) {
    EdidImage image;
    fill(&image, in);
    const int converted = disableAllExts(&image);
    if (in[0][kExtensionCount] == 0) {
        check(converted == 0, "nothing to remove is refused");
        check(contents(&image) == in, "a refused removal changes nothing");
        return;
    }
    check(converted == 1, "extensions announced are removed");
    check(image.numBlocks == 1, "one block is left");
    EdidBlock expected = in[0];
    expected[kExtensionCount] = 0;
    check(*edidBlock(&image, 0) == withSoundChecksum(expected),
          "the base block loses only its extension count");
    check(validates(&image), "the trimmed image validates");
}

void checkToDvi(const std::vector<EdidBlock>& in) {
    EdidImage image;
    fill(&image, in);
    const int converted = stripHdmi(&image);
    check(image.numBlocks == static_cast<int32_t>(in.size()), "the block count stays");

    std::size_t cea = 0;
    for (std::size_t i = 1; i < in.size(); ++i) {
        if (in[i][kExtensionTag] == kCEA861Tag) {
            cea = i;
            break;
        }
    }
    int expectConverted = 0;
    EdidBlock expected{};
    if (cea != 0 && in[cea][kCEA861Revision] >= 2) {
        const EdidBlock& b = in[cea];
        const bool flag = (b[kCEA861Flags] & kCEA861BasicAudio) != 0;
        expected = b;
        if (b[kCEA861Revision] >= 3) {
            const Collection c = collectionOf(b);
            if (!c.outOfBounds) {
                const std::vector<bool> remove = hdmiDecisions(b, c);
                for (const bool r : remove) {
                    expectConverted |= r ? 1 : 0;
                }
                expected = cutOut(b, c, remove);
            }
        }
        expectConverted |= flag ? 1 : 0;
        expected[kCEA861Flags] = static_cast<uint8_t>(b[kCEA861Flags] & ~kCEA861BasicAudio);
        expected = withSoundChecksum(expected);
    }
    check(converted == expectConverted, "stripHdmi converts exactly when there is work");
    for (std::size_t i = 0; i < in.size(); ++i) {
        const EdidBlock& got = *edidBlock(&image, static_cast<int32_t>(i));
        if (converted && i == cea) {
            check(got == expected, "the first CEA-861 block is edited as modelled");
        } else {
            check(got == in[i], "every other block stays byte for byte");
        }
    }
    if (converted) {
        check(validates(&image), "the converted image validates");
    }
}

std::vector<EdidBlock> repaired(std::vector<EdidBlock> blocks) {
    std::memcpy(blocks[0].data(), header.data(), header.size());
    for (EdidBlock& b : blocks) {
        b = withSoundChecksum(b);
    }
    return blocks;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The library reports on standard output; printing it would only slow the run.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::size_t count = size / kBlockSize;
    std::vector<EdidBlock> blocks(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(blocks[i].data(), data + i * kBlockSize, kBlockSize);
    }
    const std::span<const uint8_t> bits(data + count * kBlockSize, size - count * kBlockSize);

    checkValidation(blocks);
    for (const EdidBlock& b : blocks) {
        checkWalk(b, stripHdmiCallback, {});
        checkWalk(b, nullptr, bits);
        checkClearFlag(b, b[kExtensionCount]); // any byte of the input serves as a mask
    }
    if (blocks.empty()) {
        return 0;
    }

    EdidImage image;
    fill(&image, blocks);
    const bool asRead = validates(&image);
    const std::vector<EdidBlock> valid = asRead ? blocks : repaired(blocks);
    if (!asRead) {
        checkValidation(valid);
    }
    checkDefaultConversion(valid);
    checkToDvi(valid);
    return 0;
}
