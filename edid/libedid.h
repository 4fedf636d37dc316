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

// IEEE OUI 00-0C-03 of HDMI, least significant byte first, as it opens the
// payload of the HDMI vendor-specific data block.
inline constexpr std::array<uint8_t, 3> hdmi_header = {0x03, 0x0C, 0x00};

// A stream (pipe, sysfs attribute) is read to its end, but no further than
// the most blocks an EDID can announce: 1 + 255 extensions.
inline constexpr int kMaxStreamBlocks = 256;

// Room for the longest validation reason, with plenty to spare.
inline constexpr std::size_t kErrorTextSize = 256;

inline constexpr std::array<uint8_t, kHeaderSize> kEdidHeader = {0x00, 0xFF, 0xFF, 0xFF,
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

// One data block of a CEA-861 block's collection.
struct EdidDataBlock {
    int tagCode;            // the header byte's top three bits left in place
    const uint8_t* payload; // the bytes after the header byte
    int payloadLength;      // 0 to 31
};

// A walk over the data block collection of a CEA-861 block: the data blocks
// from byte 4 that end by the offset in byte 2. A block that runs past that
// offset ends the collection; a header that announces one past byte 126
// ends the walk out of bounds.
struct EdidDataBlockWalk {
    EdidBlock* block;
    int pos;         // where the header of the data block last met lies
    int size;        // its size with the header; 0 before the first, or once removed
    int end;         // byte 2, lowered by each removal
    int outOfBounds; // 1 once the walk has met such a header
};

// Decides whether the walk removes a data block: non-zero removes it.
// tagCode is the header byte's top three bits left in place (0x20, 0x40, ...).
using DataBlockFilter = int (*)(EdidBlock* block, int tagCode, const uint8_t* payload,
                                int payloadLength, void* userData);

// Messages go to standard output, except when the output file is standard
// output itself, or may be as far as the tool can tell: then to standard
// error, so that none lands in the EDID.
// Called once with the output path, before anything is printed.
void edidKeepMessagesOutOf(const char* outputPath);
FILE* edidMessageStream();

// Image and block files.
int edidInit(EdidImage* image, int32_t count); // 1, or 0 when out of memory
void edidDestroy(EdidImage* image);
EdidBlock* edidBlock(EdidImage* image, int32_t index);
int32_t edidTruncate(EdidImage* image, int32_t newCount);
void edidCopyBlock(EdidBlock* destination, const EdidBlock* source);
// Clears byte 126, the extension count, and returns what it held.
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
// The revision, byte 1.
int edidCEA861Version(const EdidBlock* block);
// Clears the mask's bits in byte 3, the flags byte (basic audio is 0x40): 1
// when any was set.
int edidCEA861ClearDTDFlag(EdidBlock* block, int mask);
int edidCEA861StripDataBlocks(EdidBlock* block, DataBlockFilter filter, void* userData);

// The data block walk: 1 with the next data block, 0 at the end of the
// collection or out of bounds. A removal closes the gap behind the data block
// last met and lowers byte 2; the walk goes on with the block that moved up.
EdidDataBlockWalk edidCEA861DataBlocks(EdidBlock* block);
int edidCEA861NextDataBlock(EdidDataBlockWalk* walk, EdidDataBlock* dataBlock);
void edidCEA861RemoveDataBlock(EdidDataBlockWalk* walk);

// What a data block is, by its tag code and, for a vendor-specific one, the
// OUI that opens its payload: 1 or 0.
int edidCEA861IsAudioDataBlock(const EdidDataBlock* dataBlock);
int edidCEA861IsSpeakerAllocationDataBlock(const EdidDataBlock* dataBlock);
int edidCEA861IsHdmiVendorDataBlock(const EdidDataBlock* dataBlock);
