// SPDX-License-Identifier: MIT
// --to-dvi end to end: exact standard output, exit status and output bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

using namespace testsupport;

namespace {

// Runs the tool with --to-dvi on EDIDs built in memory and compares what it prints and writes with
// exact expectations. Data blocks are concatenated into collections, wrapped in CEA-861 blocks and
// listed in a table of cases, each with its expected message and output blocks. One loop writes a
// case's input to a file, runs the tool, then checks either that no file was added or that the
// output matches block by block. A block edited after it was built gets its checksum renewed,
// since its bytes no longer add up.
Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const Bytes video = dataBlock(0x40, {0x90, 0x04, 0x03});
const Bytes audio = dataBlock(0x20, {0x09, 0x07, 0x07});
const Bytes speakers = dataBlock(0x80, {0x01, 0x00, 0x00});
// The payload starts with 03 0C 00, the HDMI vendor identifier with its low byte first. The next
// three constants each miss that match in a different way, so they have to survive.
const Bytes hdmi = dataBlock(0x60, {0x03, 0x0C, 0x00, 0x10, 0x00});
const Bytes hdmiForum = dataBlock(0x60, {0xD8, 0x5D, 0xC4, 0x01, 0x78, 0x00});
// Differs from the HDMI identifier in its third byte only, which catches a comparison that stops
// after two bytes.
const Bytes otherVendor = dataBlock(0x60, {0x03, 0x0C, 0x01, 0x10});
// Too short to hold a whole three-byte identifier. A matcher that skips the length check would
// read into the block that follows.
const Bytes shortVendor = dataBlock(0x60, {0x03, 0x0C});
const Bytes descriptors = cat({timingDescriptor(0x10), timingDescriptor(0x50)});

const std::string kMissing = "ERROR: CEA861 extension block is missing. A full 256 byte or larger "
                             "edid file with CEA-861 extension is required for --strip-audio.\n";
const std::string kOld =
    "ERROR: CEA861 extension block is older than version 2 and has no audio information.\n";
const std::string kRevision2Clear =
    "ERROR: CEA861 is version 2 and basic audio flag already clear.\n";
const std::string kAbsent = "ERROR: CEA861 audio/hdmi information is already absent.\n";
const std::string kOutOfBounds = "ERROR: CEA861 block table address out of bounds.\n";

// A CEA-861 block whose collection ends in a header that runs past the block.
EdidBlock outOfBounds(uint8_t flags) {
    // The 88 zero bytes read as one-byte blocks of tag 0 and carry the walk to the last header.
    // 0x3F announces 31 payload bytes, so with four bytes each for audio and video that header
    // sits at byte 100 and its block would end at 132, past byte 126.
    EdidBlock b = ceaBlock(3, flags, cat({audio, video, Bytes(88, 0x00), Bytes{0x3F}}));
    b[kCEA861DtdOffset] = 127;
    return withChecksum(b);
}

EdidBlock withFlags(EdidBlock b, uint8_t flags) {
    b[kCEA861Flags] = flags;
    return withChecksum(b);
}

// A message does not imply a refusal: the out-of-bounds case with the flag set prints an error and
// still writes its output.
struct DviCase {
    const char* name;
    std::vector<EdidBlock> input;
    std::string message;
    std::vector<EdidBlock> expected; // empty: refused, nothing written
};

} // namespace

TEST(ToDvi, RefusalsAndConversions) {
    EdidBlock notCea = ceaBlock(3, 0x40, {audio});
    // With another tag in byte 0, the audio flag and audio block inside must not count. The
    // checksum is renewed so that the run fails for the missing extension and not for an invalid
    // block.
    notCea[0] = 0x10;
    notCea = withChecksum(notCea);
    // Holds 0x02 in byte 1, which must not be mistaken for the CEA-861 tag in byte 0.
    const EdidBlock blockMap = withChecksum(EdidBlock{0xF0, 0x02});
    // Flags 0xF1 without the 0x40 audio bit give 0xB1, so the expected blocks below also show that
    // the other flag bits stay. The descriptors have to move down behind the shortened collection.
    const EdidBlock full =
        ceaBlock(3, 0xF1, cat({video, audio, speakers, hdmi, video}), descriptors);
    const EdidBlock second = ceaBlock(3, 0x40, cat({audio, hdmi}));

    const DviCase cases[] = {
        {"one block", {baseBlock(1)}, kMissing, {}},
        {"no CEA-861 extension", {baseBlock(1), notCea}, kMissing, {}},
        {"revision 1", {baseBlock(1), ceaBlock(1, 0x40, {audio})}, kOld, {}},
        {"revision 0", {baseBlock(1), ceaBlock(0, 0x40, {audio})}, kOld, {}},
        {"revision 2, flag clear", {baseBlock(1), ceaBlock(2, 0x00, {audio})}, kRevision2Clear, {}},
        {"revision 3, nothing to remove",
         {baseBlock(1), ceaBlock(3, 0x30, cat({video, otherVendor, shortVendor, hdmiForum}))},
         kAbsent,
         {}},
        {"out of bounds, flag clear",
         {baseBlock(1), outOfBounds(0x00)},
         kOutOfBounds + kAbsent,
         {}},

        {"revision 2 loses only the flag",
         {baseBlock(1), ceaBlock(2, 0x40, cat({audio}), descriptors)},
         "",
         {baseBlock(1), ceaBlock(2, 0x00, cat({audio}), descriptors)}},
        {"revision 3 loses audio, speakers and HDMI",
         {baseBlock(1), full},
         "",
         {baseBlock(1), ceaBlock(3, 0xB1, cat({video, video}), descriptors)}},
        {"other vendor blocks stay",
         {baseBlock(1), ceaBlock(3, 0x40, cat({otherVendor, hdmi, shortVendor, hdmiForum}))},
         "",
         {baseBlock(1), ceaBlock(3, 0x00, cat({otherVendor, shortVendor, hdmiForum}))}},
        {"a last audio block goes",
         {baseBlock(1), ceaBlock(3, 0x00, cat({video, audio}))},
         "",
         {baseBlock(1), ceaBlock(3, 0x00, video)}},
        {"out of bounds, flag set",
         {baseBlock(1), outOfBounds(0x40)},
         kOutOfBounds,
         {baseBlock(1), outOfBounds(0x00)}},
        {"only the first CEA-861 block changes",
         {baseBlock(3), blockMap, full, second},
         "",
         {baseBlock(3), blockMap, ceaBlock(3, 0xB1, cat({video, video}), descriptors), second}},
        {"base block announces nothing",
         {baseBlock(0), withFlags(second, 0x40)},
         "",
         {baseBlock(0), ceaBlock(3, 0x00, {})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "in.bin", join(c.input));
        const RunResult r =
            runTool({"--to-dvi", (dir / "in.bin").string(), (dir / "out.bin").string()});
        // Error texts are expected on standard output too; standard error stays empty in every
        // case.
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.expected.empty() ? 0 : 1);
        if (c.expected.empty()) {
            // A refusal must not leave even an empty out.bin behind.
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bin"});
            continue;
        }
        const Bytes out = readFile(dir / "out.bin");
        // Has to stop the test on a mismatch, because the loop below takes iterators into out for
        // each expected block and would run past a shorter file.
        ASSERT_EQ(out.size(), join(c.expected).size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EdidBlock got;
            std::copy(out.begin() + i * kBlockSize, out.begin() + (i + 1) * kBlockSize,
                      got.begin());
            EXPECT_EQ(hex(got), hex(c.expected[i])) << "block " << i;
        }
    }
}
