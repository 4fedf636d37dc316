// SPDX-License-Identifier: MIT
// Real EDIDs (tests/data) through the tool as a real process: what each
// conversion must keep, the refusal each file calls for, and Debian's
// edid-decode as an independent witness of the --to-dvi result.
//
// The expectations come from the bytes alone, through the model of
// edid_model.h; the library is not used to compute them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "edid_model.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using edidmodel::blockOf;
using edidmodel::checksumSound;
using edidmodel::Collection;
using edidmodel::collectionOf;
using edidmodel::firstCea;
using edidmodel::kBlock;
using edidmodel::Outcome;
using testsupport::Bytes;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runTool;
using testsupport::TempDir;

// Bit 6 of byte 3 in a CEA-861 block.
constexpr uint8_t kBasicAudio = 0x40;

// ---------------------------------------------------------------------------
// The samples, found when the test runs.

std::vector<fs::path> samples() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(EDIDTRIM_TEST_DATA)) {
        if (e.path().extension() == ".bin") {
            files.push_back(e.path());
        }
    }
    // Directory iteration has no set order; sorting makes runs and their printed summaries
    // comparable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string hexBytes(const uint8_t* p, std::size_t n) {
    std::string s;
    // Two digits and the terminator fit with room to spare. The bytes 0x0a and 0xff come out as
    // "0a ff", which makes a failed comparison readable.
    char byte[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", p[i]);
        s += (i == 0 ? "" : " ");
        s += byte;
    }
    return s;
}

// ---------------------------------------------------------------------------
// What a file calls for, from its bytes.

// The reader's refusal of the file's size, or what the model makes of its blocks.
Outcome expected(const Bytes& edid, const fs::path& path, Outcome (*form)(const Bytes&)) {
    // Tested before the model runs, as the model is only meant for whole blocks: 200 bytes are
    // refused here. An empty file passes, since 0 leaves no remainder, and the model decides what
    // becomes of it.
    if (edid.size() % kBlock != 0) {
        return {false,
                "ERROR: Input file \"" + path.string() +
                    "\" has a bad filesize (not a multiple of 128)\n",
                {}};
    }
    return form(edid);
}

// The data blocks of a collection, each as hex, in order.
std::vector<std::string> dataBlocks(const uint8_t* cea, const Collection& c, bool keptOnly) {
    // Positions in the collection count from the start of the CEA-861 block, so cea must be the
    // block that c was made from.
    std::vector<std::string> out;
    for (const auto& b : c.blocks) {
        if (!keptOnly || !b.removable()) {
            out.push_back(hexBytes(cea + b.pos, static_cast<std::size_t>(b.size)));
        }
    }
    return out;
}

// Everything that must hold of a --to-dvi result, given that the tool wrote one.
void checkToDviResult(const Bytes& in, const Bytes& out) {
    // Must stop the function, since the loop below reads as many blocks from out as in holds.
    ASSERT_EQ(out.size(), in.size()) << "the output must have the input's size";
    const std::size_t blocks = in.size() / kBlock;
    // Dereferenced without a test: the caller gets here only when the model, too, expected a
    // conversion.
    const std::size_t ci = *firstCea(in);
    for (std::size_t i = 0; i < blocks; ++i) {
        EXPECT_TRUE(checksumSound(blockOf(out, i))) << "block " << i << " has a bad checksum";
        if (i != ci) {
            EXPECT_EQ(hexBytes(blockOf(out, i), kBlock), hexBytes(blockOf(in, i), kBlock))
                << "block " << i << " is not the first CEA-861 block but changed";
        }
    }
    const uint8_t* a = blockOf(in, ci);
    const uint8_t* b = blockOf(out, ci);
    EXPECT_EQ(int{b[0]}, int{a[0]}) << "byte 0, the tag";
    EXPECT_EQ(int{b[1]}, int{a[1]}) << "byte 1, the revision";
    EXPECT_EQ(int{b[3]}, a[3] & ~kBasicAudio) << "byte 3: only the basic-audio bit may change";

    // Bytes 4 to 126 as they must be: the kept data blocks, then everything
    // from the end of the collection moved down, then zeros. Revision 2 and an
    // out-of-bounds header leave them, and byte 2, as they were.
    Collection c;
    // Below revision 3 the collection is never walked and c stays empty, so nothing counts as
    // removed.
    if (a[1] >= 3) {
        c = collectionOf(a);
    }
    const bool walked = a[1] >= 3 && !c.outOfBounds;
    const int removed = walked ? c.removedBytes() : 0;
    const Bytes modelled = edidmodel::toDvi(in).bytes;
    ASSERT_EQ(modelled.size(), in.size()) << "the model does not convert it";
    const uint8_t* area = blockOf(modelled, ci) + 4;
    // Byte 2 is the offset at which the detailed timings start, so it falls with the data blocks
    // in front of it. With 30 in the input and two blocks of 4 bytes removed, the output must hold
    // 22.
    EXPECT_EQ(int{b[2]}, a[2] - removed)
        << "byte 2 must drop by the " << removed << " bytes removed";
    // Walks the output afresh instead of trusting the offsets of the input. A collection that is
    // not well formed is left to the byte comparison at the end.
    if (walked && c.wellFormed()) {
        const Collection left = collectionOf(b);
        EXPECT_TRUE(left.wellFormed()) << "the output's collection is not well formed";
        EXPECT_EQ(left.removedCount(), 0) << "a removable data block is left";
        EXPECT_EQ(dataBlocks(b, left, false), dataBlocks(a, c, true))
            << "the other data blocks must stay, in their order";
    }
    // An offset below 4 would point into the block's own header, so there is no descriptor area to
    // compare. Otherwise the old area runs up to byte 126. With offsets 30 and 22 it has 97 bytes,
    // and resizing to 105 adds the 8 zeros that must fill the gap at the end.
    if (a[2] >= 4 && b[2] >= 4) {
        Bytes descriptors(a + a[2], a + 127);
        descriptors.resize(static_cast<std::size_t>(127 - b[2]), 0x00);
        EXPECT_EQ(hexBytes(b + b[2], static_cast<std::size_t>(127 - b[2])),
                  hexBytes(descriptors.data(), descriptors.size()))
            << "the descriptor area must be the old one moved down, followed by zeros";
    }
    // Covers the cases the checks above pass over, such as revision 2 or a malformed collection.
    // Together with bytes 0 to 3 and the checksum, every byte of the block is then accounted for.
    EXPECT_EQ(hexBytes(b + 4, 127 - 4), hexBytes(area, 127 - 4))
        << "bytes 4 to 126 of the first CEA-861 block";
}

// Adds no newline of its own, because the tool's messages bring theirs, as does the text that
// stands in for an empty one.
std::string summary(const std::vector<std::pair<std::string, int>>& counts) {
    std::ostringstream s;
    for (const auto& [what, n] : counts) {
        s << "  " << n << " x " << (what.empty() ? "(converted, no message)\n" : what);
    }
    return s.str();
}

// A linear search in a vector keeps the outcomes in the order they first appeared, which is the
// order the summary prints them in.
void count(std::vector<std::pair<std::string, int>>& counts, const std::string& what) {
    for (auto& [w, n] : counts) {
        if (w == what) {
            ++n;
            return;
        }
    }
    counts.emplace_back(what, 1);
}

// Runs the tool on one sample and checks what every run must show: the
// expected standard output, nothing on standard error, the status, and no
// file after a refusal. True when the output was written.
bool runAndCheck(const std::vector<std::string>& args, const Outcome& x, const TempDir& dir,
                 std::vector<std::pair<std::string, int>>& outcomes) {
    const RunResult r = runTool(args);
    count(outcomes, r.out);
    EXPECT_EQ(r.out, x.out);
    EXPECT_EQ(r.err, "");
    // The tool's status runs against shell custom: 1 means the output was written, 0 that it was
    // refused.
    EXPECT_EQ(r.status, x.written ? 1 : 0);
    // Also taken when a write was expected but did not happen. The caller must not go on to read
    // an output that may not exist.
    if (!x.written || r.status != 1) {
        EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "a refusal wrote a file";
        return false;
    }
    return true;
}

} // namespace

TEST(RealEdids, ToDviKeepsWhatMustHoldOrRefusesAsTheFileCallsFor) {
    const auto files = samples();
    ASSERT_FALSE(files.empty()) << "no *.bin in " << EDIDTRIM_TEST_DATA;
    std::vector<std::pair<std::string, int>> outcomes;
    int converted = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const Bytes in = readFile(path);
        const Outcome x = expected(in, path, edidmodel::toDvi);
        // Made anew for every sample, since the check after a refusal expects an empty directory.
        TempDir dir;
        if (!runAndCheck({"--to-dvi", path.string(), (dir / "out.bin").string()}, x, dir,
                         outcomes)) {
            continue;
        }
        ++converted;
        const Bytes out = readFile(dir / "out.bin");
        checkToDviResult(in, out);

        // The output has nothing left to remove: a second run refuses it.
        const Outcome again = expected(out, dir / "out.bin", edidmodel::toDvi);
        // The expectation for the second run comes from the model applied to the tool's real
        // output. Asking first that it be a refusal keeps the two from agreeing on a second
        // conversion.
        EXPECT_FALSE(again.written) << "the model would convert the output again";
        const RunResult r2 =
            runTool({"--to-dvi", (dir / "out.bin").string(), (dir / "again.bin").string()});
        EXPECT_EQ(r2.out, again.out) << "second run";
        EXPECT_EQ(r2.status, 0) << "second run";
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"}) << "second run";
    }
    // Without this the test would pass on samples that are all refused, having checked no
    // conversion.
    EXPECT_GT(converted, 0) << "no sample was converted";
    std::printf("--to-dvi over %zu real EDIDs:\n%s", files.size(), summary(outcomes).c_str());
}

TEST(RealEdids, DefaultConversionKeepsTheBaseBlockOrRefuses) {
    const auto files = samples();
    ASSERT_FALSE(files.empty()) << "no *.bin in " << EDIDTRIM_TEST_DATA;
    std::vector<std::pair<std::string, int>> outcomes;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const Bytes in = readFile(path);
        const Outcome x = expected(in, path, edidmodel::trimmed);
        TempDir dir;
        if (!runAndCheck({path.string(), (dir / "out.bin").string()}, x, dir, outcomes)) {
            continue;
        }
        const Bytes out = readFile(dir / "out.bin");
        ASSERT_EQ(out.size(), kBlock);
        // Stops at 125 because the last two bytes may change: the extension count drops to 0 and
        // the checksum follows it. Both are checked on their own below.
        EXPECT_EQ(hexBytes(out.data(), 126), hexBytes(in.data(), 126)) << "bytes 0 to 125";
        EXPECT_EQ(out[126], 0) << "byte 126, the extension count";
        EXPECT_TRUE(checksumSound(out.data())) << "checksum";
    }
    std::printf("default form over %zu real EDIDs:\n%s", files.size(), summary(outcomes).c_str());
}

// ---------------------------------------------------------------------------
// The witness: edid-decode's view of the first CEA-861 block. It decodes
// without --check: its conformity verdict is no witness, real EDIDs rarely
// pass it.

namespace {

// Looks through PATH in order, as execlp will do later, but passes over empty entries. An unset
// PATH counts as empty and finds nothing.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// When ok is false, failure says why and lines may still hold partial output.
struct Decoded {
    bool ok = false;     // exited with status 0
    std::string failure; // how it failed otherwise
    std::vector<std::string> lines;
};

Decoded decode(const fs::path& file) {
    Decoded d;
    // A file, not a pipe: the child can write any amount while the parent only waits for it. With
    // a pipe, waiting before reading could block both once the pipe was full.
    FILE* out = std::tmpfile();
    if (out == nullptr) {
        d.failure = "no temporary file";
        return d;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(fileno(out), 1);
        dup2(devNull, 2);
        execlp("edid-decode", "edid-decode", file.c_str(), static_cast<char*>(nullptr));
        // Reached only if execlp fails; the parent then reports exit status 127. Unlike exit,
        // _exit neither flushes the stdio buffers copied from the parent nor runs its exit
        // handlers, so no test output appears twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Parent and child share one file offset, which the child's writing has moved to the end.
    // Without the rewind the parent would read nothing.
    std::rewind(out);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) {
        text.append(buf, n);
    }
    std::fclose(out);
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
        d.lines.push_back(line);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        d.ok = true;
    } else if (WIFSIGNALED(status)) {
        d.failure = "killed by signal " + std::to_string(WTERMSIG(status));
    } else {
        d.failure = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return d;
}

// One block as edid-decode prints it: "Block N, CTA-861 Extension Block:",
// then at an indent of two the flags ("Basic audio support", "Revision: 3")
// and the data block headings ("Audio Data Block:"), with their contents
// indented further; "    DTD n: ..." lines under "  Detailed Timing Descriptors:".
struct Section {
    bool found = false;
    std::string heading;
    std::vector<std::string> flags;
    std::vector<std::string> dataBlocks;
    std::vector<std::string> dtds;
};

// Skips lines until the block's heading, then sorts the following ones by indent until the section
// ends. If the heading never comes, found stays false and the lists stay empty.
Section sectionOf(const Decoded& d, std::size_t block) {
    Section s;
    // The comma ends the number, so that looking for block 1 does not stop at "Block 10, ".
    const std::string start = "Block " + std::to_string(block) + ", ";
    for (const auto& line : d.lines) {
        if (!s.found) {
            if (line.rfind(start, 0) == 0) {
                s.found = true;
                s.heading = line;
            }
            continue;
        }
        // An unindented line ends the section only if it is a checksum, a new block or a rule;
        // blank and other unindented lines are passed over.
        if (line.empty() || line[0] != ' ') {
            if (line.rfind("Checksum:", 0) == 0 || line.rfind("Block ", 0) == 0 ||
                line.rfind("----", 0) == 0) {
                break;
            }
            continue;
        }
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            // A closing colon tells the two kinds apart: "Audio Data Block:" is a heading,
            // "Revision: 3" a flag. The title of the timing list also ends in a colon, so it is
            // taken out first.
            const std::string item = line.substr(2);
            if (item == "Detailed Timing Descriptors:") {
                continue;
            }
            (item.back() == ':' ? s.dataBlocks : s.flags).push_back(item);
        } else if (line.find_first_not_of(' ') == 4 && line.compare(4, 4, "DTD ") == 0) {
            // Stored without the indent but with number and timing, so a lost, changed or
            // reordered timing shows in the comparison.
            s.dtds.push_back(line.substr(4));
        }
    }
    return s;
}

// Compared as whole lines, so they must match edid-decode's wording exactly. The OUI is part of
// the HDMI entry, which keeps other vendors' blocks out of the match.
const std::vector<std::string> kRemovedHeadings = {
    "Audio Data Block:", "Speaker Allocation Data Block:",
    "Vendor-Specific Data Block (HDMI), OUI 00-0C-03:"};
const std::string kBasicAudioLine = "Basic audio support";

bool isRemovedHeading(const std::string& line) {
    return std::find(kRemovedHeadings.begin(), kRemovedHeadings.end(), line) !=
           kRemovedHeadings.end();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) {
        s += "\n    " + l;
    }
    return s;
}

} // namespace

TEST(RealEdids, EdidDecodeWitnessesTheToDviResult) {
    if (!onPath("edid-decode")) {
        GTEST_SKIP() << "edid-decode is not installed";
    }
    const auto files = samples();
    ASSERT_FALSE(files.empty()) << "no *.bin in " << EDIDTRIM_TEST_DATA;
    int witnessed = 0;
    std::string noWitness;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path outPath = dir / "out.bin";
        // Refusals are passed over here; whether a refusal was due is settled by the --to-dvi test
        // above.
        if (runTool({"--to-dvi", path.string(), outPath.string()}).status != 1) {
            continue;
        }
        const Bytes in = readFile(path);
        const auto index = firstCea(in);
        if (!index) {
            ADD_FAILURE() << "converted without a CEA-861 extension";
            continue;
        }
        const std::size_t ci = *index;
        const uint8_t* cea = blockOf(in, ci);
        // The input is decoded first, so that a file edid-decode cannot handle anyway is listed as
        // having no witness and not blamed on the conversion. Once the input decodes, a failure on
        // the output does fail the test.
        const Decoded before = decode(path);
        if (!before.ok) {
            noWitness +=
                "  " + name + ": edid-decode fails on the input (" + before.failure + ")\n";
            continue;
        }
        if (cea[2] == 0) {
            noWitness += "  " + name + ": byte 2 is 0, edid-decode skips the CEA-861 body\n";
            continue;
        }
        const Decoded after = decode(outPath);
        ASSERT_TRUE(after.ok) << "edid-decode fails on the output (" << after.failure << ")";
        ++witnessed;

        const std::size_t blocks = in.size() / kBlock;
        // Counting the lines matters as much as reading them: a block that edid-decode left out
        // would show no wrong checksum either.
        std::size_t checksums = 0;
        for (const auto& line : after.lines) {
            if (line.rfind("Checksum:", 0) == 0) {
                ++checksums;
                EXPECT_EQ(line.find("should be"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(checksums, blocks) << "one checksum line per block";

        const Section si = sectionOf(before, ci);
        const Section so = sectionOf(after, ci);
        ASSERT_TRUE(si.found && so.found) << "no section for block " << ci;
        EXPECT_EQ(so.heading, si.heading);
        // Confirms that edid-decode, too, sees a CEA-861 block at the index the model picked;
        // otherwise the comparisons would concern some other block.
        EXPECT_NE(si.heading.find("861"), std::string::npos) << si.heading;

        EXPECT_EQ(std::count(so.flags.begin(), so.flags.end(), kBasicAudioLine), 0)
            << "the output still announces basic audio";
        std::vector<std::string> flags = si.flags;
        // Does nothing if the input never announced basic audio, so one comparison serves both
        // kinds of input.
        std::erase(flags, kBasicAudioLine);
        EXPECT_EQ(so.flags, flags) << "the flags but basic audio must stay";

        // The data blocks the tool removes are the first k removable ones that
        // edid-decode shows; for a well-formed collection that is all of them.
        std::vector<std::string> expected;
        // Stays 0 below revision 3 and for an out-of-bounds header, and every heading is then
        // expected to remain.
        int toRemove = 0;
        bool wellFormed = true;
        if (cea[1] >= 3) {
            const Collection c = collectionOf(cea);
            toRemove = c.outOfBounds ? 0 : c.removedCount();
            wellFormed = c.wellFormed();
        }
        // Uses up the count from the front. With 2 to remove and the headings audio, video,
        // speaker, only video is expected. With 1 to remove, as when a malformed collection ends
        // the walk early, speaker stays as well.
        for (const auto& heading : si.dataBlocks) {
            if (toRemove > 0 && isRemovedHeading(heading)) {
                --toRemove;
            } else {
                expected.push_back(heading);
            }
        }
        // A rest above 0 means the model counts more removable blocks than edid-decode shows, so
        // the expected list cannot be relied on.
        EXPECT_EQ(toRemove, 0) << "edid-decode shows fewer audio/speaker/HDMI blocks than the "
                                  "collection holds:"
                               << joined(si.dataBlocks);
        EXPECT_EQ(so.dataBlocks, expected) << "input's data blocks:" << joined(si.dataBlocks);
        if (cea[1] >= 3 && wellFormed) {
            for (const auto& heading : so.dataBlocks) {
                EXPECT_FALSE(isRemovedHeading(heading)) << "left in the output: " << heading;
            }
        }
        EXPECT_EQ(so.dtds, si.dtds) << "the detailed timings must stay";
    }
    // Guards against passing when every sample was refused or had no witness; the reasons for the
    // latter are printed below.
    EXPECT_GT(witnessed, 0) << "no file was witnessed";
    std::printf("edid-decode witnessed %d --to-dvi results; no witness for:\n%s", witnessed,
                noWitness.c_str());
}
