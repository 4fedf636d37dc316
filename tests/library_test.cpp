// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libedid.h"
#include "support.h"

using namespace testsupport;

namespace {

// While set, every unlinkat of this process fails with EIO: a removal that
// fails, and leaves a name beside the output.
bool failUnlinks = false;

} // namespace

// Calls in this process that bind to this symbol land here instead of in the C library. With the
// flag down it goes to the kernel through syscall, since calling unlinkat by name would only come
// back to this function. The contract is the same either way: 0 on success, or -1 with errno set.
extern "C" int unlinkat(int directory, const char* path, int flags) {
    if (failUnlinks) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_unlinkat, directory, path, flags));
}

namespace {

// ASSERT_EQ returns from this helper only, not from the test that called it. An empty vector asks
// for zero blocks and leaves the loop unrun, which the "no block" case relies on.
void fill(EdidImage* image, const std::vector<EdidBlock>& blocks) {
    ASSERT_EQ(edidInit(image, static_cast<int32_t>(blocks.size())), 1);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        *edidBlock(image, static_cast<int32_t>(i)) = blocks[i];
    }
}

// Works on its own copy and leaves the checksum byte alone unless index names it. Flipping the
// lowest bit moves the byte sum by one, up or down, so a sound block always becomes unsound.
EdidBlock corrupted(EdidBlock b, int index) {
    b[index] ^= 0x01;
    return b;
}

} // namespace

TEST(Image, InitZeroFillsAndDestroyResets) {
    EdidImage image;
    ASSERT_EQ(edidInit(&image, 3), 1);
    ASSERT_EQ(image.numBlocks, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*edidBlock(&image, i), EdidBlock{});
    }
    EXPECT_NE(edidBlock(&image, 0), edidBlock(&image, 1));
    edidDestroy(&image);
    EXPECT_EQ(image.numBlocks, 0);
    EXPECT_EQ(image.blocks, nullptr);
    // Zero blocks is a success that allocates nothing, while a negative count is refused with 0.
    // Both leave the image with no blocks.
    EXPECT_EQ(edidInit(&image, 0), 1);
    EXPECT_EQ(image.blocks, nullptr);
    EXPECT_EQ(edidInit(&image, -1), 0);
    EXPECT_EQ(image.numBlocks, 0);
}

TEST(Image, TruncateReleasesOnlyTheTail) {
    EdidImage image;
    fill(&image, {baseBlock(2), ceaBlock(3, 0, {}), ceaBlock(3, 0, {})});
    // Kept to show that truncation neither moves nor rewrites the blocks that stay. The return
    // value is the count before the call, even when nothing is released: 3, 3 and 3 here, though
    // only the last call shrinks the image.
    EdidBlock* first = edidBlock(&image, 0);
    EXPECT_EQ(edidTruncate(&image, 3), 3); // same count: nothing released
    EXPECT_EQ(image.numBlocks, 3);
    EXPECT_EQ(edidTruncate(&image, 5), 3); // growing is refused
    EXPECT_EQ(image.numBlocks, 3);
    EXPECT_EQ(edidTruncate(&image, 1), 3);
    EXPECT_EQ(image.numBlocks, 1);
    EXPECT_EQ(edidBlock(&image, 0), first);
    EXPECT_EQ(*first, baseBlock(2));
}

TEST(Image, CopyAndZeroExtensions) {
    EdidBlock a = baseBlock(1), b = ceaBlock(3, 0x40, {0x41, 0x10});
    // Source and destination may be the same block, which must then come out unchanged.
    edidCopyBlock(&a, &a);
    EXPECT_EQ(a, baseBlock(1));
    edidCopyBlock(&a, &b);
    EXPECT_EQ(a, b);

    EdidBlock base = baseBlock(3);
    // Returns the count it replaces, 3 here, and clears that byte only.
    EXPECT_EQ(edidZeroExtensions(&base), 3);
    EXPECT_EQ(base[kExtensionCount], 0);
    EXPECT_EQ(base[kChecksum], baseBlock(3)[kChecksum]); // the caller repairs it

    EdidBlock none = baseBlock(0);
    EXPECT_EQ(edidZeroExtensions(&none), 0);
    EXPECT_EQ(none, baseBlock(0));
}

// The reason is compared in full, but only for refused images; a valid case leaves it empty and
// unused.
struct ValidityCase {
    const char* name;
    std::vector<EdidBlock> blocks;
    int valid;
    const char* reason;
};

TEST(Validation, ReasonsAndTheirOrder) {
    // The cases fix the order of the tests: number of blocks, then the header of block 0, then the
    // checksums from block 0 upwards. This block fails two of them, and its withChecksum twin
    // shows that the header alone is enough for a refusal.
    EdidBlock badHeader = baseBlock(0);
    badHeader[7] = 0x01; // also breaks the checksum: the header is reported
    const ValidityCase cases[] = {
        {"no block", {}, 0, "EDID must have at least one block"},
        {"bad header and checksum", {badHeader}, 0, "First block has an invalid header"},
        {"bad header, sound checksum",
         {withChecksum(badHeader)},
         0,
         "First block has an invalid header"},
        {"bad base checksum",
         {corrupted(baseBlock(0), 20)},
         0,
         "Block number 0 has an invalid checksum"},
        {"first bad checksum named",
         {baseBlock(2), corrupted(ceaBlock(3, 0, {}), 5), corrupted(ceaBlock(3, 0, {}), 5)},
         0,
         "Block number 1 has an invalid checksum"},
        {"zero extension passes", {baseBlock(1), EdidBlock{}}, 1, ""},
        {"extension count ignored", {baseBlock(7)}, 1, ""},
        {"header of extensions ignored", {baseBlock(1), baseBlock(1)}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EdidImage image;
        fill(&image, c.blocks);
        char errorText[kErrorTextSize];
        // Filled so that a write on success would show. It also leaves no terminator in the
        // buffer, so the string comparison below needs the one the library writes.
        std::memset(errorText, 'x', sizeof errorText);
        EXPECT_EQ(edidIsValid(&image, errorText), c.valid);
        if (c.valid) {
            EXPECT_EQ(errorText[0], 'x'); // untouched
        } else {
            EXPECT_STREQ(errorText, c.reason);
        }
    }
}

TEST(Checksum, RepairMakesAnyBlockSound) {
    EdidBlock sound = baseBlock(1);
    EdidBlock copy = sound;
    edidFixChecksum(&copy);
    EXPECT_EQ(copy, sound);

    for (int i = 0; i < kChecksum; ++i) {
        EdidBlock b = sound;
        // Changes the byte by a nonzero amount smaller than 256, so the sum modulo 256 cannot stay
        // right. The copy is taken after this damage: the repair must keep the damaged byte and
        // change the checksum byte alone.
        b[i] ^= 0x5A;
        EdidBlock expected = b;
        EXPECT_EQ(edidChecksumValid(&b), 0) << i;
        edidFixChecksum(&b);
        EXPECT_EQ(edidChecksumValid(&b), 1) << i;
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + kChecksum, expected.begin())) << i;
    }
    // The bytes sum to 0, so the checksum must be 0 too: 256 minus the sum has to wrap to 0.
    EdidBlock zero{};
    edidFixChecksum(&zero);
    EXPECT_EQ(zero[kChecksum], 0);
}

TEST(Checksum, HeaderTest) {
    EdidBlock b = baseBlock(0);
    EXPECT_EQ(edidFirstBlockHeaderValid(&b), 1);
    // Damages each header byte in turn, so a comparison that stops short of the full header fails
    // here.
    for (int i = 0; i < kHeaderSize; ++i) {
        EdidBlock c = corrupted(b, i);
        EXPECT_EQ(edidFirstBlockHeaderValid(&c), 0) << i;
    }
}

// Each test gets its own empty directory. The library reports refusals on standard output, so both
// readers return what was printed and hand back the status through result.
class Files : public ::testing::Test {
  protected:
    std::string read(const Bytes& contents, EdidImage* image, int* result) {
        writeFile(dir / "in.bin", contents);
        return readPath((dir / "in.bin").string(), image, result);
    }
    static std::string readPath(const std::string& path, EdidImage* image, int* result) {
        testing::internal::CaptureStdout();
        *result = edidReadFile(image, path.c_str());
        return testing::internal::GetCapturedStdout();
    }
    TempDir dir;
};

TEST_F(Files, BlockCountComesFromTheSize) {
    EdidImage image;
    int result = 0;
    // Three blocks of 128 bytes make a 384-byte file, and the count of 3 can only come from that
    // size.
    const Bytes bytes = join({baseBlock(0), ceaBlock(3, 0, {0x41, 1}), EdidBlock{}});
    EXPECT_EQ(read(bytes, &image, &result), "");
    ASSERT_EQ(result, 1);
    ASSERT_EQ(image.numBlocks, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::equal(edidBlock(&image, i)->begin(), edidBlock(&image, i)->end(),
                               bytes.begin() + i * kBlockSize));
    }
}

// Zero is a multiple of 128, so reading succeeds. An image without blocks is refused later, by
// edidIsValid.
TEST_F(Files, EmptyFileIsNoBlocks) {
    EdidImage image;
    int result = 0;
    EXPECT_EQ(read({}, &image, &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(image.numBlocks, 0);
}

TEST_F(Files, ReadRefusals) {
    EdidImage image;
    int result = 1;
    const std::string path = (dir / "in.bin").string();
    // 200 bytes are one block and 72 bytes over. The same image serves all the refusals in turn.
    EXPECT_EQ(read(Bytes(200), &image, &result),
              "ERROR: Input file \"" + path + "\" has a bad filesize (not a multiple of 128)\n");
    EXPECT_EQ(result, 0);
    const std::string missing = (dir / "missing.bin").string();
    EXPECT_EQ(readPath(missing, &image, &result),
              "ERROR: Input file \"" + missing + "\" could not be opened.\n");
    EXPECT_EQ(result, 0);
    // Root may open a file whatever its mode bits say, so the case proves something only for
    // another user.
    if (geteuid() != 0) {
        writeFile(dir / "locked.bin", join({baseBlock(0)}));
        chmod((dir / "locked.bin").c_str(), 0);
        const std::string locked = (dir / "locked.bin").string();
        EXPECT_EQ(readPath(locked, &image, &result),
                  "ERROR: Input file \"" + locked + "\" could not be opened.\n");
        EXPECT_EQ(result, 0);
    }
}

TEST_F(Files, WriteThenReadRoundTrip) {
    EdidImage image;
    const std::vector<EdidBlock> blocks = {baseBlock(1), ceaBlock(3, 0x40, {0x23, 9, 7, 7})};
    fill(&image, blocks);
    const std::string path = (dir / "out.bin").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(edidWriteFile(&image, path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile(path), join(blocks));

    // Writing over the file that was read replaces it.
    EdidImage again;
    int result = 0;
    EXPECT_EQ(readPath(path, &again, &result), "");
    // Shortens the image from two blocks to one, so a write that left the old tail in place would
    // give 256 bytes instead of 128. The directory listing then shows that no temporary name stays
    // behind.
    edidTruncate(&again, 1);
    EXPECT_EQ(edidWriteFile(&again, path.c_str()), 1);
    EXPECT_EQ(readFile(path), join({blocks[0]}));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// Each write starts from nothing: a name that an earlier one left behind
// neither stops the next nor shows in its message, whatever its length.
TEST_F(Files, EachWriteStartsAfresh) {
    EdidImage image;
    fill(&image, {baseBlock(0)});
    const auto leftOver = [&](const std::string& name) {
        const std::string path = (dir / name).string();
        // The old file is 300 bytes, a size no written image can have, so it can be told from the
        // new one. With removals failing, the write still returns 1, the new contents stand under
        // path, and the old ones survive under the name the message gives.
        writeFile(path, Bytes(300));
        failUnlinks = true;
        testing::internal::CaptureStdout();
        const int result = edidWriteFile(&image, path.c_str());
        const std::string said = testing::internal::GetCapturedStdout();
        // Lowered as soon as the call is over, so that later removals in this process work again.
        failUnlinks = false;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(readFile(path), join({baseBlock(0)}));
        const std::string prefix =
            "ERROR: Output file \"" + path + "\" was written, but a temporary file may stay beside it: \"";
        EXPECT_EQ(said.rfind(prefix, 0), 0U) << said;
        // Cuts the prefix from the front and the closing quote and newline, two characters, from
        // the end. What is left is a bare name, looked up in the same directory.
        const std::string stray = said.substr(prefix.size(), said.size() - prefix.size() - 2);
        EXPECT_EQ(said.substr(said.size() - 2), "\"\n");
        EXPECT_EQ(readFile(dir / stray), Bytes(300)) << stray;
        std::filesystem::remove(dir / stray);
    };
    // The long name goes first: if part of it were carried over, it would show in the message for
    // the short one.
    leftOver("a-rather-long-output-name.bin");
    leftOver("b.bin");
    const std::string path = (dir / "c.bin").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(edidWriteFile(&image, path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile(path), join({baseBlock(0)}));
}
