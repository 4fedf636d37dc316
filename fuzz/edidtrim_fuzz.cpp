// SPDX-License-Identifier: MIT
// libFuzzer target: the library and the tool's two conversions on arbitrary
// bytes, checked against the model of tests/edid_model.h.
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
#include "edid_model.h"
#include "libedid.h"

namespace {

using edidmodel::Collection;

constexpr int kDataAreaEnd = kChecksum; // bytes 4 to 126 move as one

void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "edidtrim-fuzz: violated: %s\n", property);
        std::abort();
    }
}

edidmodel::Bytes joined(const std::vector<EdidBlock>& blocks) {
    edidmodel::Bytes bytes;
    for (const EdidBlock& b : blocks) {
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

EdidBlock withSoundChecksum(EdidBlock b) {
    b[kChecksum] = edidmodel::checksumFor(b.data());
    return b;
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
    const std::string expected = edidmodel::invalidity(joined(blocks));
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
// The data block walk

// The library's iterator and predicates meet the model's collection, block
// for block, and leave the block as it was.
void checkDataBlocks(const EdidBlock& in) {
    EdidBlock b = in;
    const Collection c = edidmodel::collectionOf(in.data());
    EdidDataBlockWalk walk = edidCEA861DataBlocks(&b);
    EdidDataBlock d;
    std::size_t n = 0;
    while (edidCEA861NextDataBlock(&walk, &d)) {
        check(n < c.blocks.size(), "the iterator stops where the collection ends");
        const Collection::DataBlock& m = c.blocks[n++];
        check(d.payload == b.data() + m.pos + 1 && d.payloadLength == m.size - 1,
              "the iterator yields the modelled data block");
        check(d.tagCode == (in[static_cast<std::size_t>(m.pos)] & kDataBlockTagMask),
              "the iterator yields the tag code");
        check(edidCEA861IsAudioDataBlock(&d) == (m.kind == Collection::Kind::audio),
              "audio data block");
        check(edidCEA861IsSpeakerAllocationDataBlock(&d) ==
                  (m.kind == Collection::Kind::speakerAllocation),
              "speaker allocation data block");
        check(edidCEA861IsHdmiVendorDataBlock(&d) == (m.kind == Collection::Kind::hdmiVendor),
              "HDMI vendor-specific data block");
    }
    check(n == c.blocks.size(), "the iterator yields every block of the collection");
    check(walk.outOfBounds == (c.outOfBounds ? 1 : 0), "the iterator sees an out-of-bounds header");
    check(edidCEA861NextDataBlock(&walk, &d) == 0, "an ended walk stays ended");
    check(b == in, "iterating changes nothing");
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
    const Collection c = edidmodel::collectionOf(in.data());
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
        const Collection::DataBlock& d = c.blocks[i];
        const Offer& o = r.offers[i];
        check(o.tagCode == (in[static_cast<std::size_t>(d.pos)] & kDataBlockTagMask),
              "offered tag code");
        check(o.payloadLength == d.size - 1, "offered payload length");
        check(o.payload == std::vector<uint8_t>(in.data() + d.pos + 1, in.data() + d.pos + d.size),
              "offered payload");
        remove.push_back(o.removed);
        count += o.removed ? 1 : 0;
        if (inner == stripHdmiCallback) {
            check(o.removed == d.removable(), "stripHdmiCallback picks audio, speaker, HDMI");
        }
    }
    check(removed == count, "the walk counts the blocks removed");
    check(b == edidmodel::afterRemoving(in.data(), c, remove),
          "the walk cuts out exactly the removed blocks");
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

// The image holds what the model says a run writes, or, refused, the input.
void checkImage(EdidImage* image, const std::vector<EdidBlock>& in, int converted,
                const edidmodel::Outcome& expected) {
    check(converted == (expected.written ? 1 : 0), "converts exactly when the model does");
    if (!converted) {
        check(contents(image) == in, "a refusal changes nothing");
        return;
    }
    check(joined(contents(image)) == expected.bytes, "the image holds the modelled bytes");
    check(validates(image), "the converted image validates");
}

void checkDefaultConversion(const std::vector<EdidBlock>& in) {
    EdidImage image;
    fill(&image, in);
    checkImage(&image, in, disableAllExts(&image), edidmodel::trimmed(joined(in)));
}

void checkToDvi(const std::vector<EdidBlock>& in) {
    EdidImage image;
    fill(&image, in);
    checkImage(&image, in, stripHdmi(&image), edidmodel::toDvi(joined(in)));
}

std::vector<EdidBlock> repaired(std::vector<EdidBlock> blocks) {
    std::memcpy(blocks[0].data(), kEdidHeader.data(), kEdidHeader.size());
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
        checkDataBlocks(b);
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
