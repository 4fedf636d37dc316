// SPDX-License-Identifier: MIT
// Images of many blocks, and several images at once. A real EDID's blocks
// lie in one static array, for one image at a time, any other's are
// allocated one by one; either way they are zero-filled, distinct, released
// one by one, and read and written whole, in batches of pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libedid.h"
#include "support.h"

using namespace testsupport;

namespace {

// Many batches of pieces, and not a round number.
constexpr int32_t kLargeCount = 40009;
// A real EDID's size: the static array, or the heap while another image has it.
constexpr int32_t kSmallCount = 3;

// Different in every block and in every image (seed), checksum sound.
EdidBlock numbered(int32_t index, int seed) {
    EdidBlock b{};
    for (int k = 0; k < kChecksum; ++k) {
        b[k] = static_cast<uint8_t>(index * 31 + k * 7 + seed);
    }
    b[0] = static_cast<uint8_t>(index);
    b[1] = static_cast<uint8_t>(index >> 8);
    b[2] = static_cast<uint8_t>(seed);
    return withChecksum(b);
}

void expectNumbered(EdidImage* image, int32_t count, int seed) {
    ASSERT_EQ(image->numBlocks, count);
    for (int32_t i = 0; i < count; ++i) {
        if (*edidBlock(image, i) != numbered(i, seed)) {
            ADD_FAILURE() << "block " << i << " of image " << seed << " differs";
            return;
        }
    }
}

void fillNumbered(EdidImage* image, int32_t count, int seed) {
    ASSERT_EQ(edidInit(image, count), 1);
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(*edidBlock(image, i), EdidBlock{}) << "block " << i;
        *edidBlock(image, i) = numbered(i, seed);
    }
}

// What a large EDID looks like to the tool: base block, CEA-861 block, filler.
Bytes largeEdid(int32_t count, int seed) {
    std::vector<EdidBlock> blocks = {
        baseBlock(1),
        ceaBlock(3, 0x40, {0x23, 9, 7, 7, 0x83, 1, 0, 0, 0x42, 0x10, 0x04}, timingDescriptor(5))};
    for (int32_t i = 2; i < count; ++i) {
        EdidBlock b = numbered(i, seed);
        b[kExtensionTag] = 0x10;
        blocks.push_back(withChecksum(b));
    }
    return join(blocks);
}

} // namespace

TEST(LargeImage, BlocksStayApartAndAreReleasedOneByOne) {
    // Two images alive at once, released in the order they were made and in
    // the reverse one, each time with a third one made in between.
    for (const int32_t count : {kSmallCount, kLargeCount}) {
        for (const bool firstGoesFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(count) + " blocks, " +
                         (firstGoesFirst ? "first released first" : "second released first"));
            EdidImage a;
            EdidImage b;
            fillNumbered(&a, count, 1);
            fillNumbered(&b, count + 1, 2);
            EdidImage* gone = firstGoesFirst ? &a : &b;
            EdidImage* kept = firstGoesFirst ? &b : &a;
            const int keptSeed = firstGoesFirst ? 2 : 1;
            const int32_t keptCount = kept->numBlocks;

            const EdidBlock* base = edidBlock(gone, 0);
            EXPECT_EQ(edidTruncate(gone, 1), gone == &a ? count : count + 1);
            EXPECT_EQ(edidBlock(gone, 0), base);
            EXPECT_EQ(*edidBlock(gone, 0), numbered(0, firstGoesFirst ? 1 : 2));
            expectNumbered(kept, keptCount, keptSeed);

            EdidImage c;
            fillNumbered(&c, count, 3);
            edidDestroy(gone);
            EXPECT_EQ(gone->numBlocks, 0);
            EXPECT_EQ(gone->blocks, nullptr);
            expectNumbered(kept, keptCount, keptSeed);
            expectNumbered(&c, count, 3);

            EXPECT_EQ(edidTruncate(kept, 0), keptCount);
            edidDestroy(kept);
            expectNumbered(&c, count, 3);
        }
    }
}

TEST(LargeImage, WriteThenReadRoundTrip) {
    TempDir dir;
    const std::string path = (dir / "large.bin").string();
    EdidImage image;
    fillNumbered(&image, kLargeCount, 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(edidWriteFile(&image, path.c_str()), 1);
    EdidImage again;
    EXPECT_EQ(edidReadFile(&again, path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile(path).size(), std::size_t{kLargeCount} * kBlockSize);
    expectNumbered(&again, kLargeCount, 4);
}

// The tool on a large EDID does to its first two blocks what it does to those
// two alone, and keeps the rest as it was.
TEST(LargeImage, ConversionsAgreeWithTheTwoBlockEdid) {
    TempDir dir;
    const Bytes large = largeEdid(kLargeCount, 5);
    const Bytes small(large.begin(), large.begin() + 2 * kBlockSize);
    writeFile(dir / "large.bin", large);
    writeFile(dir / "small.bin", small);
    RunOptions at;
    at.workingDirectory = dir.path();

    for (const bool toDvi : {false, true}) {
        SCOPED_TRACE(toDvi ? "--to-dvi" : "default");
        std::vector<std::string> args;
        if (toDvi) {
            args.push_back("--to-dvi");
        }
        std::vector<std::string> smallArgs = args;
        smallArgs.insert(smallArgs.end(), {"small.bin", "small.out"});
        args.insert(args.end(), {"large.bin", "large.out"});
        const RunResult s = runTool(smallArgs, at);
        const RunResult r = runTool(args, at);
        ASSERT_EQ(s.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        Bytes expected = readFile(dir / "small.out");
        if (toDvi) {
            expected.insert(expected.end(), large.begin() + 2 * kBlockSize, large.end());
        }
        EXPECT_TRUE(readFile(dir / "large.out") == expected);
    }
}

TEST(LargeImage, LastBlockIsValidatedToo) {
    TempDir dir;
    Bytes large = largeEdid(kLargeCount, 6);
    large[large.size() - 2] ^= 0x01;
    writeFile(dir / "large.bin", large);
    RunOptions at;
    at.workingDirectory = dir.path();
    const RunResult r = runTool({"--to-dvi", "large.bin", "out.bin"}, at);
    EXPECT_EQ(r.out, "ERROR: Input EDID does not appear to be valid. (Block number " +
                         std::to_string(kLargeCount - 1) + " has an invalid checksum.)\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"large.bin"});
}
