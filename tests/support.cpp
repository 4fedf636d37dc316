// SPDX-License-Identifier: MIT
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

// Builds EDID fixtures in memory, moves them to and from disk, and runs the tool in a child
// process to capture its output and exit status. The block builders set their bytes first and
// finish with withChecksum, which works on its own copy, so a test that edits a block afterwards
// must pass it through again for a sound checksum. join lays blocks end to end as file contents,
// and the path from toolOthersCanRun can be handed to runTool as RunOptions::binary.
EdidBlock withChecksum(EdidBlock block) {
    edidFixChecksum(&block);
    return block;
}

EdidBlock baseBlock(uint8_t extensionCount) {
    EdidBlock b{};
    std::copy(kEdidHeader.begin(), kEdidHeader.end(), b.begin());
    b[8] = 0x10; // some vendor bytes, so that a zeroed block cannot pass for it
    b[9] = 0xAC;
    // EDID keeps its version and revision in bytes 18 and 19, so this block claims version 1.4.
    b[18] = 1;
    b[19] = 4;
    // Only the count is set here; the caller appends the extension blocks themselves, for instance
    // with join.
    b[kExtensionCount] = extensionCount;
    return withChecksum(b);
}

Bytes dataBlock(uint8_t tagCode, Bytes payload) {
    // The size is read before the insertion, so it counts the payload alone: tagCode 0x20 with
    // three bytes gives the header 0x23. The OR needs a tagCode already shifted into the top three
    // bits and a payload of at most 31 bytes.
    payload.insert(payload.begin(), static_cast<uint8_t>(tagCode | payload.size()));
    return payload;
}

Bytes timingDescriptor(uint8_t seed) {
    Bytes d(18);
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Neighbouring bytes differ by 7, modulo 256: seed 0 gives 1, 8, 15 and so on up to 120,
        // so a shifted or cut descriptor shows up in a comparison.
        d[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    }
    return d;
}

EdidBlock ceaBlock(uint8_t revision, uint8_t flags, const Bytes& dataBlocks,
                   const Bytes& descriptors) {
    EdidBlock b{};
    b[0] = kCEA861Tag;
    b[1] = revision;
    // Ten bytes of data blocks put the descriptors at offset 14; with none, the offset is 4.
    b[2] = static_cast<uint8_t>(4 + dataBlocks.size());
    b[3] = flags;
    // Checked before the copies, which would otherwise run over the checksum byte or past the
    // block. Contents that end right before the checksum still fit, and unused bytes stay zero.
    if (4 + dataBlocks.size() + descriptors.size() > kChecksum) {
        throw std::length_error("CEA-861 fixture does not fit");
    }
    std::copy(dataBlocks.begin(), dataBlocks.end(), b.begin() + 4);
    std::copy(descriptors.begin(), descriptors.end(), b.begin() + 4 + dataBlocks.size());
    return withChecksum(b);
}

Bytes join(const std::vector<EdidBlock>& blocks) {
    Bytes out;
    for (const auto& b : blocks) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::string hex(const EdidBlock& block) {
    std::string s;
    char byte[4];
    for (int i = 0; i < kBlockSize; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", block[i]);
        s += byte;
        s += (i % 16 == 15) ? '\n' : ' ';
    }
    return s;
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty result, not an exception.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write fixture " + path.string());
    }
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "edidtrim-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Tests leave directories without write permission (read-only ones):
    // each is opened up before it is emptied, or it would stay behind.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator enters a directory only when it is incremented, after the body has opened up
    // its permissions.
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
        // is_directory follows links, so without the second test a link could change the
        // permissions of a directory outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entriesOf(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(directory)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    // Reads from the descriptor's current offset until end of file; an error also ends the loop,
    // keeping what was read so far.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

} // namespace

const std::filesystem::path& toolOthersCanRun() {
    // Declared before copy, so the directory exists when the lambda runs and lives until the
    // program ends.
    static const TempDir dir;
    static const std::filesystem::path copy = [] {
        const auto path = dir / "edidtrim";
        std::filesystem::copy_file(EDIDTRIM_BINARY, path);
        // mkdtemp creates the directory for its owner alone, so it needs opening up as well as the
        // file.
        if (chmod(dir.path().c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0) {
            throw std::runtime_error("chmod failed");
        }
        return path;
    }();
    return copy;
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
    std::string binary = options.binary.empty() ? EDIDTRIM_BINARY : options.binary.string();
    int inPipe[2];
    if (pipe(inPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A child that stops reading its input must not kill us with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Output goes to temporary files rather than pipes, so that a child that
    // writes much never blocks on us.
    FILE* outFile = std::tmpfile();
    FILE* errFile = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            _exit(127);
        }
        dup2(options.stdinFromPipe ? inPipe[0] : open("/dev/null", O_RDONLY), 0);
        dup2(fileno(outFile), 1);
        dup2(fileno(errFile), 2);
        // If the child kept this write end, it would never see end of file on its own standard
        // input.
        close(inPipe[1]);
        // An ignored signal stays ignored across exec, so the default is restored for the tool.
        // inChild runs later and can still change it.
        signal(SIGPIPE, SIG_DFL);
        if (options.inChild) {
            options.inChild();
        }
        std::vector<char*> argv;
        argv.push_back(binary.data());
        // execv wants mutable strings. The copy is not resized after this, so the pointers into it
        // stay valid.
        std::vector<std::string> copy = args;
        for (auto& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and static destructors
        // inherited from the test program, such as the removal of toolOthersCanRun's directory.
        _exit(127);
    }
    // With the parent's read end closed, writing to a child that has stopped reading fails instead
    // of blocking, and the loop below ends.
    close(inPipe[0]);
    if (options.stdinFromPipe) {
        std::size_t done = 0;
        while (done < options.stdinData.size()) {
            const ssize_t n =
                write(inPipe[1], options.stdinData.data() + done, options.stdinData.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Must come before waitpid: a child reading to end of file would otherwise wait for us while
    // we wait for it.
    close(inPipe[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // The child wrote through duplicates that share these file offsets, which now stand at the end
    // of the output.
    std::rewind(outFile);
    std::rewind(errFile);
    r.out = drain(fileno(outFile));
    r.err = drain(fileno(errFile));
    std::fclose(outFile);
    std::fclose(errFile);
    return r;
}

// Repeats the text that usage() in tool/conversions.cpp prints, so a change of wording has to be
// made in both.
std::string usageText(const std::string& programName) {
    return "Usage: " + programName +
           " [--to-dvi] input_file output_file\n"
           " --to-dvi Keeps the extensions but removes audio information and the HDMI\n"
           "          identifier. This should make an HDMI device appear to be DVI.\n";
}

} // namespace testsupport
