// SPDX-License-Identifier: MIT
// Test helpers: an EDID builder, temporary directories and a process runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libedid.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A base block with the header, the given extension count and a sound checksum.
EdidBlock baseBlock(uint8_t extensionCount);

// A CEA-861 block: tag, revision, flags, the data block collection from byte 4,
// then the descriptors; byte 2 points just past the collection. Checksum sound.
EdidBlock ceaBlock(uint8_t revision, uint8_t flags, const Bytes& dataBlocks,
                   const Bytes& descriptors = {});

// A CEA-861 data block: a header byte with the tag code and the payload length, then the payload.
Bytes dataBlock(uint8_t tagCode, Bytes payload);

// An 18-byte detailed timing descriptor with recognisable bytes.
Bytes timingDescriptor(uint8_t seed);

EdidBlock withChecksum(EdidBlock block);
Bytes join(const std::vector<EdidBlock>& blocks);

// Rows of 16 hex bytes: failures then show where two blocks differ.
std::string hex(const EdidBlock& block);

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::vector<std::string> entries() const { return entriesOf(path_); }
    static std::vector<std::string> entriesOf(const std::filesystem::path& directory); // sorted

  private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1; // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    std::filesystem::path workingDirectory;
    std::string stdinData; // written to the child's standard input through a pipe
    bool stdinFromPipe = false;
    std::function<void()> inChild; // runs in the child before exec (limits, signals)
    std::filesystem::path binary;  // the tool to run; empty for the build tree's
};

// A copy of the tool that any user may run, wherever the build tree lives
// (a clone in /root, say). Made once, removed when the test program ends.
const std::filesystem::path& toolOthersCanRun();

// Runs the edidtrim binary with the given arguments (argv[0] is the binary's path).
RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {});

std::string usageText(const std::string& programName);

} // namespace testsupport
