// SPDX-License-Identifier: MIT
// The tool run as a real process: exact standard output, nothing on standard
// error, the exit status and the bytes it leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support.h"

using namespace testsupport;

namespace {

const std::string kBinary = EDIDTRIM_BINARY;

std::string openedMessage(const std::string& kind, const std::string& path) {
    return "ERROR: " + kind + " file \"" + path + "\" could not be opened.\n";
}

RunOptions at(const TempDir& dir, std::function<void()> inChild = {}) {
    RunOptions options;
    options.workingDirectory = dir.path();
    options.inChild = std::move(inChild);
    return options;
}

Bytes twoBlockEdid() {
    return join({baseBlock(1), ceaBlock(3, 0x40, {0x23, 9, 7, 7})});
}

// Root ignores permission bits, so runs that need them drop to nobody and run
// a copy of the tool that nobody can reach; other users keep their own
// permissions. The test is skipped where root cannot become nobody (a user
// namespace without that user) or nobody cannot run the copy (status 127).
constexpr uid_t kNobody = 65534;
constexpr int kCannotDrop = 125;

void unprivileged() {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(kCannotDrop);
    }
}

RunOptions asNobody(const TempDir& dir, std::function<void()> inChild = {}) {
    RunOptions options = at(dir, [inChild = std::move(inChild)] {
        if (inChild) {
            inChild();
        }
        unprivileged();
    });
    options.binary = toolOthersCanRun();
    return options;
}

// Why a run meant for nobody did not take place, or "".
std::string notRunAsNobody(const RunResult& r) {
    if (r.status == kCannotDrop) {
        return "root cannot become nobody here";
    }
    if (r.status == 127) {
        return "nobody cannot run " + toolOthersCanRun().string();
    }
    return "";
}

// False where root cannot, for the same reason.
[[nodiscard]] bool giveToNobody(const std::filesystem::path& path) {
    return geteuid() != 0 || chown(path.c_str(), kNobody, kNobody) == 0;
}

ino_t inodeOf(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Bytes trimmed(const Bytes& edid) {
    EdidBlock b;
    std::copy(edid.begin(), edid.begin() + kBlockSize, b.begin());
    b[kExtensionCount] = 0;
    return join({withChecksum(b)});
}

} // namespace

TEST(CommandLine, WrongFormsPrintUsage) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"in.bin"},
        {"--to-dvi", "in.bin", "out.bin", "extra"},
        {"in.bin", "out.bin", "--to-dvi"},
        {"--TO-DVI", "in.bin", "out.bin"},
        {"--to-dvi=", "in.bin", "out.bin"},
        {"a", "b", "c", "d", "e"},
    };
    for (const auto& args : forms) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = runTool(args, at(dir));
        EXPECT_EQ(r.out, usageText(kBinary));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bin"});
    }
}

TEST(CommandLine, OptionWithOneArgumentIsTheDefaultForm) {
    TempDir dir;
    RunResult r = runTool({"--to-dvi", "out.bin"}, at(dir));
    EXPECT_EQ(r.out, openedMessage("Input", "--to-dvi"));
    EXPECT_EQ(r.status, 0);

    writeFile(dir / "--to-dvi", twoBlockEdid());
    r = runTool({"--to-dvi", "out.bin"}, at(dir));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "out.bin"), trimmed(twoBlockEdid()));
}

TEST(DefaultConversion, RemovesEveryExtension) {
    TempDir dir;
    const Bytes input =
        join({baseBlock(2), ceaBlock(3, 0x40, {0x23, 9, 7, 7}), ceaBlock(3, 0, {})});
    writeFile(dir / "in.bin", input);
    const RunResult r = runTool({(dir / "in.bin").string(), (dir / "out.bin").string()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    const Bytes out = readFile(dir / "out.bin");
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(out, trimmed(input));
    EXPECT_EQ(readFile(dir / "in.bin"), input);
}

TEST(DefaultConversion, OneBlockThatAnnouncesExtensionsIsConverted) {
    TempDir dir;
    writeFile(dir / "in.bin", join({baseBlock(1)}));
    const RunResult r = runTool({(dir / "in.bin").string(), (dir / "out.bin").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "out.bin"), join({baseBlock(0)}));
}

TEST(DefaultConversion, SamePathReplacesTheInput) {
    TempDir dir;
    const Bytes input = twoBlockEdid();
    writeFile(dir / "edid.bin", input);
    const std::string path = (dir / "edid.bin").string();
    const RunResult r = runTool({path, path});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(path), trimmed(input));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"edid.bin"});
}

struct RefusalCase {
    const char* name;
    bool inputPresent;
    Bytes input;
    std::string output; // relative to the working directory
    std::string message;
};

// Every refusal prints its one line, exits 0, and neither creates nor changes the output.
TEST(Refusals, MessagesAndUntouchedOutput) {
    EdidBlock badHeader = baseBlock(1);
    badHeader[0] = 0x01;
    EdidBlock badExtension = ceaBlock(3, 0, {});
    badExtension[9] ^= 0x10;
    const std::string invalid = "ERROR: Input EDID does not appear to be valid. (";
    std::string longPath;
    while (longPath.size() < PATH_MAX) {
        longPath += "./";
    }
    longPath += "out.bin";
    const RefusalCase cases[] = {
        {"missing input", false, {}, "out.bin", openedMessage("Input", "in.bin")},
        {"bad size", true, Bytes(200), "out.bin",
         "ERROR: Input file \"in.bin\" has a bad filesize (not a multiple of 128)\n"},
        {"empty", true, {}, "out.bin", invalid + "EDID must have at least one block.)\n"},
        {"bad header", true, join({badHeader, ceaBlock(3, 0, {})}), "out.bin",
         invalid + "First block has an invalid header.)\n"},
        {"bad checksum", true, join({baseBlock(2), ceaBlock(3, 0, {}), badExtension}), "out.bin",
         invalid + "Block number 2 has an invalid checksum.)\n"},
        {"already cleared", true, join({baseBlock(0), ceaBlock(3, 0, {})}), "out.bin",
         "ERROR: Input EDID already has extensions flag cleared.\n"},
        {"missing directory", true, twoBlockEdid(), "nodir/out.bin",
         openedMessage("Output", "nodir/out.bin")},
        {"directory", true, twoBlockEdid(), "adir", openedMessage("Output", "adir")},
        // The kernel takes no path of PATH_MAX bytes or more, whatever its parts.
        {"path too long", true, twoBlockEdid(), longPath, openedMessage("Output", longPath)},
        // /proc names descriptors without leading zeros.
        {"descriptor spelt with a zero", true, twoBlockEdid(), "/proc/self/fd/01",
         openedMessage("Output", "/proc/self/fd/01")},
    };
    const Bytes old = {'o', 'l', 'd'};
    for (const auto& c : cases) {
        for (const bool outputExists : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (outputExists ? ", output exists" : ""));
            TempDir dir;
            std::filesystem::create_directory(dir / "adir");
            if (c.inputPresent) {
                writeFile(dir / "in.bin", c.input);
            }
            if (outputExists && c.output == "out.bin") {
                writeFile(dir / "out.bin", old);
            }
            const auto before = dir.entries();
            const RunResult r = runTool({"in.bin", c.output}, at(dir));
            EXPECT_EQ(r.out, c.message);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(dir.entries(), before);
            if (outputExists && c.output == "out.bin") {
                EXPECT_EQ(readFile(dir / "out.bin"), old);
            }
            EXPECT_TRUE(std::filesystem::is_empty(dir / "adir"));
        }
    }
}

// A link whose text is as long as the kernel keeps (PATH_MAX - 1 bytes) is
// followed, as open(2) follows it.
TEST(Output, LongestLinkTextIsFollowed) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    std::string text;
    while (text.size() + 2 + 5 <= PATH_MAX - 1) {
        text += "./";
    }
    text += std::string(PATH_MAX - 1 - text.size() - 4, 'a') + ".bin";
    ASSERT_EQ(text.size(), static_cast<std::size_t>(PATH_MAX - 1));
    const std::string target = text.substr(text.rfind('/') + 1);
    std::filesystem::create_symlink(text, dir / "link");
    writeFile(dir / target, {'o', 'l', 'd'});
    const RunResult r = runTool({"in.bin", "link"}, at(dir));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(readFile(dir / target), trimmed(twoBlockEdid()));
}

// Output faults: a failed write loses nothing, and no temporary file stays behind.
TEST(Output, FullDeviceIsReportedAsAFailure) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    const RunResult r = runTool({"in.bin", "/dev/full"}, at(dir));
    EXPECT_EQ(r.out, "ERROR: Output file \"/dev/full\" could not be written.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Output, SizeLimitKeepsTheInputWhole) {
    // Two blocks that --to-dvi writes back as 256 bytes; the limit stops at 200.
    const Bytes input = join({baseBlock(1), ceaBlock(3, 0x40, {0x23, 9, 7, 7})});
    for (const bool ignoreSignal : {true, false}) {
        SCOPED_TRACE(ignoreSignal ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
        TempDir dir;
        writeFile(dir / "edid.bin", input);
        const RunResult r = runTool({"--to-dvi", "edid.bin", "edid.bin"}, at(dir, [=] {
                                        if (ignoreSignal) {
                                            signal(SIGXFSZ, SIG_IGN);
                                        }
                                        const rlimit limit{200, 200};
                                        setrlimit(RLIMIT_FSIZE, &limit);
                                    }));
        EXPECT_EQ(r.out, "ERROR: Output file \"edid.bin\" could not be written.\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(readFile(dir / "edid.bin"), input);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"edid.bin"});
    }
}

// A file that cannot be renamed over (here a bind mount) is written in place.
TEST(Output, UnrenameableTargetIsWrittenInPlace) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    writeFile(dir / "backing.bin", {1, 2, 3});
    writeFile(dir / "out.bin", {4, 5, 6});
    const std::string backing = (dir / "backing.bin").string();
    const std::string out = (dir / "out.bin").string();
    const RunResult r =
        runTool({"in.bin", "out.bin"}, at(dir, [&] {
                    // A private mount namespace: the mount ends with the child.
                    if (unshare(CLONE_NEWNS) != 0 ||
                        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        mount(backing.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                        _exit(77);
                    }
                }));
    if (r.status == 77) {
        GTEST_SKIP() << "cannot bind-mount a file in a private mount namespace here";
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "backing.bin"), trimmed(twoBlockEdid()));
    EXPECT_EQ(readFile(dir / "out.bin"), (Bytes{4, 5, 6}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"backing.bin", "in.bin", "out.bin"}));
}

// A directory that cannot be created in: the file is written in place, and
// a write that fails part way puts the old bytes back.
TEST(Output, ReadOnlyDirectoryKeepsTheFileWholeOrWritesItExactly) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        rlim_t sizeLimit;
        bool written;
    };
    const Bytes old(300, 0x5A);
    for (const Case& c :
         {Case{"size limit", {"in.bin", "out.bin"}, 100, false},
          Case{"size limit, same path", {"in.bin", "in.bin"}, 100, false},
          // The new bytes fit, and nothing needs putting back.
          Case{"old file beyond the size limit", {"in.bin", "out.bin"}, 200, true},
          Case{"shorter than the old file", {"in.bin", "out.bin"}, RLIM_INFINITY, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        const auto ro = dir / "ro";
        std::filesystem::create_directory(ro);
        writeFile(ro / "in.bin", twoBlockEdid());
        writeFile(ro / "out.bin", old);
        if (!giveToNobody(ro / "in.bin") || !giveToNobody(ro / "out.bin")) {
            GTEST_SKIP() << "root cannot give files to nobody here";
        }
        chmod(ro.c_str(), 0555);
        const RunResult r =
            runTool(c.args, asNobody(dir, [&] {
                        const rlimit limit{c.sizeLimit, c.sizeLimit};
                        if (chdir("ro") != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                            _exit(126);
                        }
                    }));
        if (const std::string why = notRunAsNobody(r); !why.empty()) {
            GTEST_SKIP() << why;
        }
        const Bytes output = readFile(ro / c.args[1]);
        if (c.written) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(output, trimmed(twoBlockEdid()));
        } else {
            EXPECT_EQ(r.out, "ERROR: Output file \"" + c.args[1] + "\" could not be written.\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(output, c.args[1] == "in.bin" ? twoBlockEdid() : old);
        }
        EXPECT_EQ(TempDir::entriesOf(ro), (std::vector<std::string>{"in.bin", "out.bin"}));
    }
}

// Only links are followed: a directory on the way that cannot be searched
// any more does not stop the file from being replaced.
TEST(Output, ReplacedBelowADirectoryThatCannotBeSearched) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const auto locked = dir / "locked";
    const auto work = locked / "work";
    std::filesystem::create_directories(work);
    chmod(work.c_str(), 0777);
    writeFile(work / "in.bin", twoBlockEdid());
    chmod((work / "in.bin").c_str(), 0644); // for nobody, whatever the umask
    writeFile(work / "out.bin", {1, 2, 3});
    if (!giveToNobody(work / "out.bin")) {
        GTEST_SKIP() << "root cannot give files to nobody here";
    }
    const ino_t before = inodeOf(work / "out.bin");
    const RunResult r = runTool({"in.bin", "out.bin"}, asNobody(dir, [&] {
                                    if (chdir(work.c_str()) != 0 || chmod(locked.c_str(), 0) != 0) {
                                        _exit(126);
                                    }
                                }));
    chmod(locked.c_str(), 0755);
    if (const std::string why = notRunAsNobody(r); !why.empty()) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(work / "out.bin"), trimmed(twoBlockEdid()));
    EXPECT_NE(inodeOf(work / "out.bin"), before) << "written in place";
    EXPECT_EQ(TempDir::entriesOf(work), (std::vector<std::string>{"in.bin", "out.bin"}));
}

TEST(Output, PermissionBitsAreKeptOrFollowTheUmask) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    writeFile(dir / "kept.bin", {1, 2, 3});
    chmod((dir / "kept.bin").c_str(), 0640);
    EXPECT_EQ(runTool({"in.bin", "kept.bin"}, at(dir)).status, 1);
    struct stat st {};
    ASSERT_EQ(stat((dir / "kept.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    for (const auto& [mask, expected] : {std::pair{022, 0644}, std::pair{077, 0600}}) {
        const std::string name = "new" + std::to_string(mask) + ".bin";
        EXPECT_EQ(runTool({"in.bin", name}, at(dir, [m = mask] { umask(m); })).status, 1);
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(expected)) << name;
    }
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"in.bin", "kept.bin", "new18.bin", "new63.bin"}));
}

// A link leads to the file it names, which is replaced; a dangling one is
// not written through, as cp refuses it: where it points is not the
// caller's to choose.
TEST(Output, SymbolicLinksStayLinks) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    writeFile(dir / "in.bin", twoBlockEdid());
    writeFile(dir / "real" / "target.bin", {1, 2, 3});
    std::filesystem::create_symlink("real/target.bin", dir / "link.bin");
    std::filesystem::create_symlink("real/absent.bin", dir / "dangling.bin");
    EXPECT_EQ(runTool({"in.bin", "link.bin"}, at(dir)).status, 1);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
    EXPECT_EQ(readFile(dir / "link.bin"), trimmed(twoBlockEdid()));
    const RunResult r = runTool({"in.bin", "dangling.bin"}, at(dir));
    EXPECT_EQ(r.out, "ERROR: Output file \"dangling.bin\" could not be opened.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"dangling.bin", "in.bin", "link.bin", "real"}));
    EXPECT_EQ(TempDir::entriesOf(dir / "real"), (std::vector<std::string>{"target.bin"}));
}

// The kernel follows a link of up to PATH_MAX - 1 bytes wherever it lives,
// although the link's directory and text together are longer.
TEST(Output, LongRelativeLinkIsFollowed) {
    TempDir dir;
    std::filesystem::path deep = dir.path();
    for (int i = 0; i < 4; ++i) {
        deep /= std::string(60, static_cast<char>('a' + i));
    }
    std::filesystem::create_directories(deep);
    writeFile(dir / "in.bin", twoBlockEdid());
    std::string text;
    while (text.size() + 2 + std::strlen("target.bin") < PATH_MAX - 1) {
        text += "./";
    }
    text += "target.bin";
    std::filesystem::create_symlink(text, deep / "link.bin");
    writeFile(deep / "target.bin", {1, 2, 3});
    const RunResult r = runTool({(dir / "in.bin").string(), (deep / "link.bin").string()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(deep / "target.bin"), trimmed(twoBlockEdid()));
    EXPECT_TRUE(std::filesystem::is_symlink(deep / "link.bin"));
}

TEST(Output, FifoIsWrittenInPlace) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] { received = readFile(dir / "out.fifo"); });
    const RunResult r = runTool({"in.bin", "out.fifo"}, at(dir));
    reader.join();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(received, trimmed(twoBlockEdid()));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.bin", "out.fifo"}));
}

// A seq_file, as debugfs's edid_override is, takes no write at an offset:
// /proc/<pid>/comm is one that every Linux system has. The kernel takes a
// process's own name and refuses another's, and the tool says which.
TEST(Output, SeqFileIsWrittenFromItsStart) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    const RunResult own = runTool({"in.bin", "/proc/self/comm"}, at(dir));
    EXPECT_EQ(own.out, "");
    EXPECT_EQ(own.status, 1);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    const std::string other = "/proc/" + std::to_string(child) + "/comm";
    const RunResult refused = runTool({"in.bin", other}, at(dir));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(refused.out, "ERROR: Output file \"" + other + "\" could not be written.\n");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bin"});
}

TEST(Output, StandardOutputIsWrittenInPlace) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    std::filesystem::create_symlink("//proc/self/fd/1", dir / "link");
    // However the path is spelt: the runner's standard output is an unlinked
    // temporary file, and its /proc link reads "/tmp/... (deleted)".
    for (const char* path : {"/dev/stdout", "//proc/self/fd/1", "/dev/../proc/self/fd/1", "link"}) {
        SCOPED_TRACE(path);
        const RunResult r = runTool({"in.bin", path}, at(dir));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), trimmed(twoBlockEdid()));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.bin", "link"}));
    }
}

// An append-only directory lets a file be created but never renamed over nor
// removed: no temporary file may be left in it.
TEST(Output, AppendOnlyDirectoryIsWrittenInPlace) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    const auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    writeFile(locked / "out.bin", Bytes(300, 0x5A));
    const int fd = open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!set) {
        if (fd >= 0) {
            close(fd);
        }
        GTEST_SKIP() << "no append-only directories here";
    }
    const ino_t before = inodeOf(locked / "out.bin");
    const RunResult existing = runTool({"in.bin", "locked/out.bin"}, at(dir));
    const RunResult created = runTool({"in.bin", "locked/new.bin"}, at(dir));
    flags &= ~FS_APPEND_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    for (const RunResult* r : {&existing, &created}) {
        EXPECT_EQ(r->out, "");
        EXPECT_EQ(r->status, 1);
    }
    EXPECT_EQ(readFile(locked / "out.bin"), trimmed(twoBlockEdid()));
    EXPECT_EQ(inodeOf(locked / "out.bin"), before);
    EXPECT_EQ(readFile(locked / "new.bin"), trimmed(twoBlockEdid()));
    EXPECT_EQ(TempDir::entriesOf(locked), (std::vector<std::string>{"new.bin", "out.bin"}));
}

// The one successful run that prints: the walk's message, on a data block
// that runs past the extension.
Bytes outOfBoundsEdid(uint8_t flags) {
    EdidBlock cea = ceaBlock(3, flags, {});
    cea[kCEA861DtdOffset] = 110;
    cea[103] = 0x3F;
    return join({baseBlock(1), withChecksum(cea)});
}

// Standard output as the output file: the message goes to standard error,
// and the EDID alone to standard output.
TEST(Output, MessagesStayOutOfTheEdid) {
    TempDir dir;
    writeFile(dir / "in.bin", outOfBoundsEdid(0x40));
    const RunResult r = runTool({"--to-dvi", "in.bin", "/dev/stdout"}, at(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), outOfBoundsEdid(0));
    EXPECT_EQ(r.err, "ERROR: CEA861 block table address out of bounds.\n");
}

// Runs a shell script in dir with $T naming the tool; the script's own status.
int runScript(const TempDir& dir, const std::string& script) {
    std::string quoted; // inside single quotes, a quote is '\''
    for (const char c : script) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    const std::string command =
        "cd '" + dir.path().string() + "' && T='" + kBinary + "' sh -c '" + quoted + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes text(const std::string& t) {
    return Bytes(t.begin(), t.end());
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The shell's own forms: the tool writes through the descriptor it was given,
// at its offset, so that what came before in the same file stays, and no
// message ever lands in the EDID.
TEST(Output, StandardOutputKeepsWhatCameBefore) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    writeFile(dir / "oob.bin", outOfBoundsEdid(0x40));
    const Bytes edid = trimmed(twoBlockEdid());
    struct Case {
        const char* script; // its tool's status goes to the file "status"
        Bytes expected;
        std::string err;
    };
    const Case cases[] = {
        {"{ printf 'HEADER\\n'; \"$T\" in.bin /dev/stdout; echo $? > status; } > f",
         concat(text("HEADER\n"), edid), ""},
        {"printf 'LOG\\n' > f; \"$T\" in.bin /dev/stdout >> f; echo $? > status",
         concat(text("LOG\n"), edid), ""},
        {"printf 'LOG\\n' > f; \"$T\" in.bin /dev/fd/1 >> f; "
         "\"$T\" in.bin /proc/self/fd/1 >> f; echo $? > status",
         concat(concat(text("LOG\n"), edid), edid), ""},
        {"{ \"$T\" --to-dvi oob.bin /dev/stdout 2> err; echo $? > status; } | cat > f",
         outOfBoundsEdid(0), "ERROR: CEA861 block table address out of bounds.\n"},
        // Whatever the spelling: the kernel says the path goes through a
        // descriptor, and which one is the one that has the file open.
        {"{ printf 'HEADER\\n'; \"$T\" in.bin //proc/self/fd/1; echo $? > status; } > f",
         concat(text("HEADER\n"), edid), ""},
        {"{ printf 'HEADER\\n'; \"$T\" in.bin /dev//stdout; echo $? > status; } > f",
         concat(text("HEADER\n"), edid), ""},
        {"{ printf 'HEADER\\n'; \"$T\" in.bin /dev/./stdout; echo $? > status; } > f",
         concat(text("HEADER\n"), edid), ""},
        {"{ printf 'HEADER\\n'; \"$T\" in.bin /dev/fd//1; echo $? > status; } > f",
         concat(text("HEADER\n"), edid), ""},
        // A descriptor above the soft limit, lowered after it was opened.
        {"printf 'LOG\\n' > f; bash -c 'exec 100>> f; ulimit -n 20; exec \"$T\" in.bin "
         "/dev/fd/100'; echo $? > status",
         concat(text("LOG\n"), edid), ""},
        // The tool's own pid: exec keeps the shell's.
        {"{ printf 'HEADER\\n'; sh -c 'exec \"$T\" in.bin /proc/$$/fd/1'; echo $? > status; } > f",
         concat(text("HEADER\n"), edid), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::filesystem::remove(dir / "f");
        writeFile(dir / "err", {});
        ASSERT_EQ(runScript(dir, c.script), 0);
        EXPECT_EQ(readFile(dir / "f"), c.expected);
        EXPECT_EQ(readFile(dir / "status"), text("1\n"));
        EXPECT_EQ(readFile(dir / "err"), text(c.err));
    }
}

// Another process's pipe, or a FIFO it holds whose name is gone, has no name
// to judge: reached through its magic link, it is written as a FIFO is (a
// named FIFO must be found at its name). Each setup leaves in "pid" a process
// whose standard output it is, read into f.
TEST(Output, AnotherProcessesNamelessPipeIsWritten) {
    const char* setups[] = {
        "{ sleep 10 & echo $! > pid; wait; } | cat > f & "
        "while [ ! -s pid ]; do sleep 0.01; done; ",
        "mkfifo q; cat q > f & exec 7> q; rm q; { sleep 10 & echo $! > pid; } >&7; exec 7>&-; ",
    };
    for (const char* setup : setups) {
        SCOPED_TRACE(setup);
        TempDir dir;
        writeFile(dir / "in.bin", twoBlockEdid());
        ASSERT_EQ(runScript(dir, std::string(setup) +
                                     "\"$T\" in.bin /proc/$(cat pid)/fd/1 > /dev/null; "
                                     "echo $? > status; kill $(cat pid); wait"),
                  0);
        EXPECT_EQ(readFile(dir / "f"), trimmed(twoBlockEdid()));
        EXPECT_EQ(readFile(dir / "status"), text("1\n"));
    }
}

// A write through the shell's descriptor that a size limit stops halfway
// leaves the file as it was, whether appended or over bytes after the offset.
TEST(Output, StandardOutputStoppedHalfwayKeepsTheFile) {
    TempDir dir;
    writeFile(dir / "in.bin", twoBlockEdid());
    const Bytes old = concat(text("LOG\n"), Bytes(1000, 0x55));
    // 1024 bytes (512-byte blocks), less than the old bytes and the EDID.
    const char* scripts[] = {
        "(ulimit -f 2; \"$T\" in.bin /dev/stdout >> f 2> err; echo $? > status)",
        "(ulimit -f 2; exec 1<>f; head -c 950 f; \"$T\" in.bin /dev/stdout 2> err; "
        "echo $? > status)",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        writeFile(dir / "f", old);
        ASSERT_EQ(runScript(dir, script), 0);
        EXPECT_EQ(readFile(dir / "f"), old);
        EXPECT_EQ(readFile(dir / "status"), text("0\n"));
        EXPECT_EQ(readFile(dir / "err"),
                  text("ERROR: Output file \"/dev/stdout\" could not be written.\n"));
    }
}

// debugfs takes each write to edid_override as a whole EDID, and a writev
// of several pieces to a file without write_iter is one ->write per piece
// (fs/read_write.c, do_loop_readv_writev): a whole EDID must reach such a
// file in one call of one piece. /proc/<pid>/comm is such a file.
TEST(Output, SeqFileTakesTheEdidInOneWrite) {
    TempDir dir;
    const Bytes edid = twoBlockEdid();
    writeFile(dir / "in.bin", edid);
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // A sanitizer's leak check does not run under ptrace.
    ASSERT_EQ(runScript(dir, "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 "
                             "strace -qq -o log -e trace=write,writev,pwrite64,pwritev "
                             "\"$T\" --to-dvi in.bin /proc/self/comm; echo $? > status"),
              0);
    EXPECT_EQ(readFile(dir / "status"), text("1\n"));
    const Bytes log = readFile(dir / "log");
    std::string reached; // the calls that the file took
    for (std::size_t start = 0; start < log.size();) {
        std::size_t end = start;
        while (end < log.size() && log[end] != '\n') {
            ++end;
        }
        const std::string line(log.begin() + static_cast<long>(start),
                               log.begin() + static_cast<long>(end));
        if (line.find("ESPIPE") == std::string::npos) {
            reached += line + "\n";
        }
        start = end + 1;
    }
    const std::string whole = "= " + std::to_string(edid.size()) + "\n";
    ASSERT_GE(reached.size(), whole.size()) << reached;
    EXPECT_EQ(reached.substr(reached.size() - whole.size()), whole) << reached;
    EXPECT_EQ(reached.find('\n'), reached.size() - 1) << "more than one call: " << reached;
    EXPECT_EQ(reached.find("}, {"), std::string::npos) << "more than one piece: " << reached;
}

// Although the directory would allow replacing it.
TEST(Output, UnwritableFileIsNotReplaced) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    writeFile(dir / "in.bin", twoBlockEdid());
    chmod((dir / "in.bin").c_str(), 0644); // for nobody, whatever the umask
    writeFile(dir / "ro.bin", {1});
    chmod((dir / "ro.bin").c_str(), 0444);
    const RunResult r = runTool({"in.bin", "ro.bin"}, asNobody(dir));
    if (const std::string why = notRunAsNobody(r); !why.empty()) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(r.out, openedMessage("Output", "ro.bin"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir / "ro.bin"), Bytes{1});
}

// Streams report size 0 and are read to their end, within 256 blocks.
TEST(Input, StreamsAreReadToTheirEnd) {
    struct StreamCase {
        const char* name;
        Bytes data;
        std::string message;
        int status;
    };
    const Bytes edid = twoBlockEdid();
    Bytes tooLarge;
    for (int i = 0; i < kMaxStreamBlocks + 1; ++i) {
        tooLarge.insert(tooLarge.end(), edid.begin(), edid.begin() + kBlockSize);
    }
    Bytes largest(tooLarge.begin(), tooLarge.end() - kBlockSize);
    const StreamCase cases[] = {
        {"edid", edid, "", 1},
        {"256 blocks", largest, "", 1},
        {"257 blocks", tooLarge, "ERROR: Input file \"/dev/stdin\" is too large.\n", 0},
        {"odd size", Bytes(edid.begin(), edid.begin() + 200),
         "ERROR: Input file \"/dev/stdin\" has a bad filesize (not a multiple of 128)\n", 0},
        {"nothing",
         {},
         "ERROR: Input EDID does not appear to be valid. (EDID must have at least one block.)\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunOptions options = at(dir);
        options.stdinFromPipe = true;
        options.stdinData.assign(c.data.begin(), c.data.end());
        const RunResult r = runTool({"/dev/stdin", "out.bin"}, options);
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 1) {
            EXPECT_EQ(readFile(dir / "out.bin"), trimmed(edid));
        } else {
            EXPECT_TRUE(dir.entries().empty());
        }
    }
}

TEST(Input, EndlessDeviceEndsPromptly) {
    TempDir dir;
    const RunResult r = runTool({"/dev/zero", "out.bin"}, at(dir));
    EXPECT_EQ(r.out, "ERROR: Input file \"/dev/zero\" is too large.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Input, BlockCountBeyondRangeIsTooLarge) {
    TempDir dir;
    const int fd = open((dir / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: 2^31 blocks, one more than the count can hold.
    const bool sized = ftruncate(fd, off_t{1} << 38) == 0;
    close(fd);
    if (!sized) {
        GTEST_SKIP() << "file system refuses a sparse file of 256 GiB";
    }
    const RunResult r = runTool({"huge.bin", "out.bin"}, at(dir));
    EXPECT_EQ(r.out, "ERROR: Input file \"huge.bin\" is too large.\n");
    EXPECT_EQ(r.status, 0);
}

#ifndef EDIDTRIM_SANITIZE // the sanitizers reserve more address space than the limit allows
TEST(Input, BlocksThatCannotBeAllocatedAreTooLarge) {
    TempDir dir;
    const int fd = open((dir / "big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0); // 8 Mi blocks, sparse
    close(fd);
    const RunResult r = runTool({"big.bin", "out.bin"}, at(dir, [] {
                                    const rlimit limit{256 << 20, 256 << 20};
                                    setrlimit(RLIMIT_AS, &limit);
                                }));
    EXPECT_EQ(r.out, "ERROR: Input file \"big.bin\" is too large.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}
#endif
