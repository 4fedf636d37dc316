// SPDX-License-Identifier: MIT
// EDID image, block files, validation and CEA-861 extension edits.
//
// Operations report 1 for success and 0 for failure, and print their own
// one-line failure message on standard output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

inline constexpr int kBlockSize = 128;

// Base block (block 0).
inline constexpr int kHeaderSize = 8;
inline constexpr int kExtensionCount = 126;

// Every block.
inline constexpr int kExtensionTag = 0;
inline constexpr int kChecksum = 127;

// CEA-861 extension block.
inline constexpr uint8_t kCEA861Tag = 0x02;
inline constexpr int kCEA861Revision = 1;
inline constexpr int kCEA861DtdOffset = 2;
inline constexpr int kCEA861Flags = 3;
inline constexpr int kCEA861DataBlocks = 4;
inline constexpr uint8_t kCEA861BasicAudio = 0x40;
inline constexpr uint8_t kDataBlockTagMask = 0xE0;
inline constexpr uint8_t kDataBlockLengthMask = 0x1F;

// A stream (pipe, sysfs attribute) is read to its end, but no further than
// the most blocks an EDID can announce: 1 + 255 extensions.
inline constexpr int kMaxStreamBlocks = 256;

// Room for the longest validation reason, with plenty to spare.
inline constexpr std::size_t kErrorTextSize = 256;

inline constexpr std::array<uint8_t, kHeaderSize> header = {0x00, 0xFF, 0xFF, 0xFF,
                                                            0xFF, 0xFF, 0xFF, 0x00};

using EdidBlock = std::array<uint8_t, kBlockSize>;

// Owns the pointer array and every block; releases them when it goes out of
// scope. Not copyable: blocks are never shared between images.
struct EdidImage {
    int32_t numBlocks = 0;
    EdidBlock** blocks = nullptr;

    EdidImage() = default;
    EdidImage(const EdidImage&) = delete;
    EdidImage& operator=(const EdidImage&) = delete;
    ~EdidImage();
};

// Decides whether the walk removes a data block: non-zero removes it.
// tagCode is the header byte's top three bits left in place (0x20, 0x40, ...).
using DataBlockFilter = int (*)(EdidBlock* block, int tagCode, const uint8_t* payload,
                                int payloadLength, void* userData);

// Messages go to standard output, except when the output file is standard
// output itself: then to standard error, so that none lands in the EDID.
// Called once with the output path, before anything is printed.
void edidKeepMessagesOutOf(const char* outputPath);
FILE* edidMessageStream();

// Image and block files.
int edidInit(EdidImage* image, int32_t count); // 1, or 0 when out of memory
void edidDestroy(EdidImage* image);
EdidBlock* edidBlock(EdidImage* image, int32_t index);
int32_t edidTruncate(EdidImage* image, int32_t newCount);
void edidCopyBlock(EdidBlock* destination, const EdidBlock* source);
int edidZeroExtensions(EdidBlock* block);
int edidReadFile(EdidImage* image, const char* path);
int edidWriteFile(EdidImage* image, const char* path);

// Validation and checksums.
int edidIsValid(EdidImage* image, std::span<char, kErrorTextSize> errorText);
int edidFirstBlockHeaderValid(const EdidBlock* block);
int edidChecksumValid(const EdidBlock* block);
void edidFixChecksum(EdidBlock* block);

// CEA-861 extension edits. None of them repairs the checksum.
EdidBlock* edidFindExtensionBlock(EdidImage* image, int tag, int32_t* index = nullptr);
int edidCEA861Version(const EdidBlock* block);
int edidCEA861ClearDTDFlag(EdidBlock* block, int mask);
int edidCEA861StripDataBlocks(EdidBlock* block, DataBlockFilter filter, void* userData);
