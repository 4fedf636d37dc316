// SPDX-License-Identifier: MIT
// The CEA-861 edits: finding the extension, the flag and the data block walk,
// each result compared as a whole 128-byte block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libedid.h"
#include "support.h"

using namespace testsupport;

namespace {

constexpr uint8_t kPad = 0xA5;    // stands for whatever follows the descriptors
constexpr uint8_t kMarker = 0xCC; // byte 127: the walk must leave it alone

// A CEA-861 block with byte 2 set to d and parts laid out from byte 4; the
// bytes after them are kPad, except the last `zeros` before byte 127.
EdidBlock raw(int d, const std::vector<Bytes>& parts, int zeros = 0) {
    EdidBlock b{};
    b[0] = kCEA861Tag;
    b[1] = 3;
    // Byte 2 is taken as given and not worked out from the parts, so a case can make the two
    // disagree: raw(10, {video, stray, dtd1}) ends the collection at byte 10 although the header
    // at byte 8 announces 25 payload bytes.
    b[2] = static_cast<uint8_t>(d);
    b[3] = 0xF1;
    // The parts may total at most 123 bytes, from byte 4 to byte 126; pos is not compared with the
    // end while they are copied.
    int pos = 4;
    for (const auto& part : parts) {
        for (const uint8_t byte : part) {
            b[pos++] = byte;
        }
    }
    for (; pos < kChecksum; ++pos) {
        // With zeros = 4, bytes 123 to 126 become 0. That is what removing a four-byte block
        // leaves: the tail moves up and zeros fill the room before byte 127.
        b[pos] = pos >= kChecksum - zeros ? 0 : kPad;
    }
    b[kChecksum] = kMarker;
    return b;
}

// A header byte holds the tag in its top three bits and the payload length in its low five. So
// video takes 4 bytes, video2 3 and audio 4, and the offsets expected in the tests are sums of
// such sizes.
const Bytes video = dataBlock(0x40, {0x90, 0x04, 0x03});
const Bytes video2 = dataBlock(0x40, {0x10, 0x1F});
const Bytes audio = dataBlock(0x20, {0x09, 0x07, 0x07});
const Bytes audio0 = {0x20};
const Bytes colorimetry = dataBlock(0xE0, {0x05, 0x03, 0x01});
const Bytes dtd1 = timingDescriptor(0x10);
const Bytes dtd2 = timingDescriptor(0x40);

// Removes the tag codes whose bit (tag >> 5) is set in the mask behind
// userData, and records every call.
struct Offered {
    int tag;
    int offset; // of the payload within the block
    int length;
};
struct FilterState {
    // Bit n stands for tag code n << 5: 0x20 is bit 1, 0x40 is bit 2 and 0x60 is bit 3.
    unsigned removeMask;
    std::vector<Offered> offered;
};

int recordingFilter(EdidBlock* block, int tagCode, const uint8_t* payload, int payloadLength,
                    void* userData) {
    auto* state = static_cast<FilterState*>(userData);
    // payload points into the block being edited, so the offset is the place at the time of the
    // call, after earlier removals have closed their gaps.
    state->offered.push_back({tagCode, static_cast<int>(payload - block->data()), payloadLength});
    // Returning 1 asks for removal and 0 keeps the block: tag code 0x40 shifts the mask by 2,
    // which gives 1 under kRemoveVideo.
    return (state->removeMask >> (tagCode >> 5)) & 1;
}

constexpr unsigned kRemoveAudio = 1u << 1;
constexpr unsigned kRemoveVideo = 1u << 2;

// Strips the block with standard output captured, because the out-of-bounds message is printed
// there. The text is returned, the count goes to removed and the offered blocks to state.
std::string walk(EdidBlock* block, FilterState* state, int* removed) {
    testing::internal::CaptureStdout();
    *removed = edidCEA861StripDataBlocks(block, recordingFilter, state);
    return testing::internal::GetCapturedStdout();
}

const std::string kOutOfBounds = "ERROR: CEA861 block table address out of bounds.\n";

struct WalkCase {
    const char* name;
    EdidBlock input;
    unsigned removeMask;
    EdidBlock expected;
    int removed;
    // Left out, it means that the walk must print nothing.
    std::string message = "";
};

} // namespace

TEST(Walk, RemovesSelectedBlocksAndClosesTheGap) {
    // Descriptors that end exactly at byte 126, as many real blocks have them.
    const Bytes ending = timingDescriptor(0x70);
    const Bytes vpad1 = dataBlock(0x40, Bytes(31, 0x11));
    const Bytes vpad2 = dataBlock(0x40, Bytes(10, 0x12));
    // The sum is 55: the start at byte 4, audio 4, video 4, vpad1 32 and vpad2 11. Four
    // descriptors of 18 bytes add 72, so the first byte after them is 127. Removing audio gives 51
    // and four zeros.
    const int fullD = 4 + 4 + 4 + 32 + 11; // four descriptors follow, to byte 126

    // A collection that runs up to byte 126, no room for descriptors.
    const Bytes big = dataBlock(0xE0, Bytes(31, 0x22));
    // audio 4, big 32 and 29 times video2 at 3 bytes make 123, which fills bytes 4 to 126.
    // Removing audio and the video2 blocks frees 91 bytes, so byte 2 falls from 127 to 36 and the
    // count is 30.
    std::vector<Bytes> full = {audio, big};
    for (int i = 0; i < 29; ++i) {
        full.push_back(video2);
    }

    // Mis-sized headers: an HDMI block two short, then two stray bytes that
    // read as the header of a 25-byte audio block reaching into the descriptors.
    const Bytes shortVendor = {0x63, 0x03, 0x0C, 0x00};
    // With byte 2 at 10 and this header at byte 8, the block would end at byte 33. The walk stops
    // there without offering it, though its tag 0x20 is in the mask.
    const Bytes stray = {0x39, 0x00};

    const Bytes overflowing = {0x3F}; // announces 32 bytes from where it stands

    // In "two in a row" two audio blocks go, byte 2 falls from 16 to 8, the rest moves up 8 bytes
    // and bytes 119 to 126 become 0. Zero bytes inside a collection read as empty blocks of one
    // byte each. In the out-of-bounds rows the header 0x3F stands at byte 100 and would reach byte
    // 131, so the input must come back unchanged.
    const WalkCase cases[] = {
        {"nothing removable", raw(12, {video, audio, dtd1}), 0, raw(12, {video, audio, dtd1}), 0},
        {"two in a row", raw(16, {audio, audio, video, dtd1}), kRemoveAudio,
         raw(8, {video, dtd1}, 8), 2},
        {"middle", raw(15, {video, audio, video2, dtd1}), kRemoveAudio,
         raw(11, {video, video2, dtd1}, 4), 1},
        {"front", raw(12, {audio, video, dtd1, dtd2}), kRemoveAudio, raw(8, {video, dtd1, dtd2}, 4),
         1},
        {"end", raw(12, {video, audio, dtd1}), kRemoveAudio, raw(8, {video, dtd1}, 4), 1},
        {"payload length 0", raw(9, {audio0, video, dtd1}), kRemoveAudio, raw(8, {video, dtd1}, 1),
         1},
        {"byte 2 is 0", raw(0, {audio, dtd1}), kRemoveAudio, raw(0, {audio, dtd1}), 0},
        {"byte 2 is 4", raw(4, {audio, dtd1}), kRemoveAudio, raw(4, {audio, dtd1}), 0},
        {"descriptors end at byte 126",
         raw(fullD, {audio, video, vpad1, vpad2, dtd1, dtd2, dtd1, ending}), kRemoveAudio,
         raw(fullD - 4, {video, vpad1, vpad2, dtd1, dtd2, dtd1, ending}, 4), 1},
        {"collection fills the block", raw(127, full), kRemoveAudio | kRemoveVideo,
         raw(36, {big}, 91), 30},
        {"byte 2 above 127", raw(200, {video, Bytes(119, 0x00)}), kRemoveVideo,
         raw(200, {video, Bytes(119, 0x00)}), 0, kOutOfBounds},
        {"block running past byte 2 is kept", raw(10, {video, stray, dtd1}), kRemoveAudio,
         raw(10, {video, stray, dtd1}), 0},
        {"earlier removals stay", raw(14, {audio, video, stray, dtd1}), kRemoveAudio,
         raw(10, {video, stray, dtd1}, 4), 1},
        {"mis-sized HDMI block", raw(14, {video, shortVendor, stray, dtd1, dtd2}),
         kRemoveAudio | (1u << 3), raw(10, {video, stray, dtd1, dtd2}, 4), 1},
        {"out of bounds before a removable block",
         raw(127, {video, Bytes(92, 0x00), overflowing, audio}), kRemoveAudio,
         raw(127, {video, Bytes(92, 0x00), overflowing, audio}), 0, kOutOfBounds},
        {"out of bounds after a removable block",
         raw(127, {audio, video, Bytes(88, 0x00), overflowing}), kRemoveAudio,
         raw(127, {audio, video, Bytes(88, 0x00), overflowing}), 0, kOutOfBounds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBlock block = c.input;
        FilterState state{c.removeMask, {}};
        int removed = -1;
        // This call fills block, state and removed, so it has to come before the checks below.
        EXPECT_EQ(walk(&block, &state, &removed), c.message);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(hex(block), hex(c.expected));
        if (!c.message.empty()) {
            // The bounds are checked over the whole collection first, so a bad header late in it
            // cannot leave earlier removals half done.
            EXPECT_TRUE(state.offered.empty()) << "nothing is offered before the check";
        }
    }
}

TEST(Walk, OffersEachBlockOfTheCollectionOnce) {
    const Bytes stray = {0x39, 0x00};
    EdidBlock block = raw(19, {audio0, video, audio, colorimetry, stray, dtd1});
    FilterState state{kRemoveAudio, {}};
    int removed = 0;
    walk(&block, &state, &removed);
    ASSERT_EQ(state.offered.size(), 4u); // the straddling "block" is not offered
    // The offsets repeat because of the removals: audio0 goes and video moves up to byte 4,
    // payload at 5; audio at byte 8 goes and colorimetry takes its place, payload at 9. An
    // extended tag is reported as plain 0xE0, its first payload byte still in the payload.
    const Offered expected[] = {{0x20, 5, 0}, {0x40, 5, 3}, {0x20, 9, 3}, {0xE0, 9, 3}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(state.offered[i].tag, expected[i].tag) << i;
        EXPECT_EQ(state.offered[i].offset, expected[i].offset) << i;
        EXPECT_EQ(state.offered[i].length, expected[i].length) << i;
    }
    EXPECT_EQ(removed, 2);
}

TEST(DataBlocks, WalkYieldsTheCollectionAndRemovesInPlace) {
    const Bytes stray = {0x39, 0x00};
    const Bytes vpad = dataBlock(0x40, Bytes(31, 0x11));
    struct {
        const char* name;
        EdidBlock block;
        std::vector<Offered> met;
        // Set when a block would run past the extension, as 0x3F at byte 104 does. A block that
        // merely passes byte 2 ends the walk with 0. Unlike the strip function, this walk has no
        // check up front: the blocks before the bad one are still yielded.
        int outOfBounds;
    } const cases[] = {
        {"well formed",
         raw(15, {audio0, video, audio, dtd1}),
         {{0x20, 5, 0}, {0x40, 6, 3}, {0x20, 10, 3}},
         0},
        {"ends at a block that straddles byte 2", raw(10, {video, stray, dtd1}), {{0x40, 5, 3}}, 0},
        {"byte 2 is 4", raw(4, {audio, dtd1}), {}, 0},
        {"out of bounds",
         raw(127, {video, vpad, vpad, vpad, Bytes{0x3F}}),
         {{0x40, 5, 3}, {0x40, 9, 31}, {0x40, 41, 31}, {0x40, 73, 31}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EdidBlock block = c.block;
        // The local name hides the helper walk() within this scope.
        EdidDataBlockWalk walk = edidCEA861DataBlocks(&block);
        EdidDataBlock d{};
        std::vector<Offered> met;
        while (edidCEA861NextDataBlock(&walk, &d)) {
            met.push_back({d.tagCode, static_cast<int>(d.payload - block.data()), d.payloadLength});
        }
        // A fatal check, because the loop indexes both lists by the same i.
        ASSERT_EQ(met.size(), c.met.size());
        for (std::size_t i = 0; i < met.size(); ++i) {
            EXPECT_EQ(met[i].tag, c.met[i].tag) << i;
            EXPECT_EQ(met[i].offset, c.met[i].offset) << i;
            EXPECT_EQ(met[i].length, c.met[i].length) << i;
        }
        EXPECT_EQ(walk.outOfBounds, c.outOfBounds);
        EXPECT_EQ(edidCEA861NextDataBlock(&walk, &d), 0) << "an ended walk stays ended";
        EXPECT_EQ(hex(block), hex(c.block)) << "walking changes nothing";
    }

    // A removal keeps byte 2 true at once, and the walk goes on with the
    // block that moved up into the gap.
    EdidBlock block = raw(15, {audio, audio0, video, dtd1});
    EdidDataBlockWalk walk = edidCEA861DataBlocks(&block);
    EdidDataBlock d{};
    ASSERT_EQ(edidCEA861NextDataBlock(&walk, &d), 1);
    // It takes the walk alone and removes the block yielded last, so it must follow a successful
    // call for the next block. d is filled again before it is read.
    edidCEA861RemoveDataBlock(&walk);
    // The removed audio block was 4 bytes, header included: 15 - 4 = 11.
    EXPECT_EQ(block[kCEA861DtdOffset], 11);
    ASSERT_EQ(edidCEA861NextDataBlock(&walk, &d), 1);
    // audio0 has moved up to byte 4, so its empty payload starts at byte 5, where that of the
    // removed block did.
    EXPECT_EQ(d.payload, block.data() + 5);
    EXPECT_EQ(d.payloadLength, 0);
    ASSERT_EQ(edidCEA861NextDataBlock(&walk, &d), 1);
    EXPECT_EQ(d.tagCode, 0x40);
    EXPECT_EQ(edidCEA861NextDataBlock(&walk, &d), 0);
    EXPECT_EQ(hex(block), hex(raw(11, {audio0, video, dtd1}, 4)));
}

TEST(DataBlocks, NamedKinds) {
    // The tag alone decides for audio, even with no payload. HDMI needs tag 0x60 and three payload
    // bytes holding the OUI least significant byte first, so two bytes are too few and the
    // reversed order does not match.
    struct {
        const char* name;
        Bytes dataBlock;
        int audio, speakers, hdmi;
    } const cases[] = {
        {"audio", audio, 1, 0, 0},
        {"audio, empty", audio0, 1, 0, 0},
        {"speaker allocation", dataBlock(0x80, {0x01, 0x00, 0x00}), 0, 1, 0},
        {"HDMI", dataBlock(0x60, {0x03, 0x0C, 0x00, 0x10, 0x00}), 0, 0, 1},
        {"HDMI, the OUI alone", dataBlock(0x60, {0x03, 0x0C, 0x00}), 0, 0, 1},
        {"HDMI OUI cut short", dataBlock(0x60, {0x03, 0x0C}), 0, 0, 0},
        {"OUI written most significant byte first", dataBlock(0x60, {0x00, 0x0C, 0x03}), 0, 0, 0},
        {"HDMI Forum", dataBlock(0x60, {0xD8, 0x5D, 0xC4, 0x01}), 0, 0, 0},
        {"HDMI OUI under another tag", dataBlock(0x40, {0x03, 0x0C, 0x00}), 0, 0, 0},
        {"video", video, 0, 0, 0},
        {"extended tag", colorimetry, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Byte 2 is set right behind the one data block, so the descriptor is not read as another.
        EdidBlock block = raw(static_cast<int>(4 + c.dataBlock.size()), {c.dataBlock, dtd1});
        EdidDataBlockWalk walk = edidCEA861DataBlocks(&block);
        EdidDataBlock d{};
        ASSERT_EQ(edidCEA861NextDataBlock(&walk, &d), 1);
        EXPECT_EQ(edidCEA861IsAudioDataBlock(&d), c.audio);
        EXPECT_EQ(edidCEA861IsSpeakerAllocationDataBlock(&d), c.speakers);
        EXPECT_EQ(edidCEA861IsHdmiVendorDataBlock(&d), c.hdmi);
    }
}

TEST(Flag, ClearsExactlyTheMask) {
    struct {
        uint8_t before;
        int mask;
        uint8_t after;
        // 1 if a bit of the mask was set before, else 0. 0x40 with mask 0xC0 gives 0x00 and 1,
        // though bit 7 was already clear.
        int result;
    } const cases[] = {
        {0xF1, 0x40, 0xB1, 1}, {0xB1, 0x40, 0xB1, 0},
        {0x40, 0x40, 0x00, 1}, {0x40, 0xC0, 0x00, 1}, // XOR would set bit 7
        {0x00, 0xFF, 0x00, 0},
    };
    for (const auto& c : cases) {
        EdidBlock b = raw(4, {});
        b[kCEA861Flags] = c.before;
        const EdidBlock untouched = b;
        EXPECT_EQ(edidCEA861ClearDTDFlag(&b, c.mask), c.result);
        EXPECT_EQ(b[kCEA861Flags], c.after);
        // With the flag byte put back, the comparison covers the other 127 bytes. Byte 127 is
        // among them, so clearing a flag does not update the checksum.
        b[kCEA861Flags] = untouched[kCEA861Flags];
        EXPECT_EQ(b, untouched);
    }
}

TEST(Find, FirstExtensionWithTheTag) {
    EdidImage image;
    ASSERT_EQ(edidInit(&image, 4), 1);
    (*edidBlock(&image, 0))[0] = kCEA861Tag; // block 0 is never considered
    (*edidBlock(&image, 1))[0] = 0xF0;
    (*edidBlock(&image, 2))[0] = kCEA861Tag;
    (*edidBlock(&image, 3))[0] = kCEA861Tag;
    int32_t index = -1;
    EXPECT_EQ(edidFindExtensionBlock(&image, kCEA861Tag, &index), edidBlock(&image, 2));
    EXPECT_EQ(index, 2);
    // The index argument may be left out.
    EXPECT_EQ(edidFindExtensionBlock(&image, kCEA861Tag), edidBlock(&image, 2));
    // Reset first, to show that a failed search leaves the caller's index as it was.
    index = -1;
    EXPECT_EQ(edidFindExtensionBlock(&image, 0x10, &index), nullptr);
    EXPECT_EQ(index, -1);
    // Block 0 alone remains, and it still carries the tag, so the search must return null instead
    // of finding it.
    edidTruncate(&image, 1);
    EXPECT_EQ(edidFindExtensionBlock(&image, kCEA861Tag, &index), nullptr);
    EXPECT_EQ(edidCEA861Version(edidBlock(&image, 0)), 0);
}
