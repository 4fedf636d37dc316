// SPDX-License-Identifier: MIT
// A second implementation of what edidtrim does to an EDID, from the bytes
// alone: it uses nothing of the library, so that a fault in either shows up
// against the other. The real-EDID test and the fuzz target check the tool
// and the library against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace edidmodel {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 128>;
inline constexpr std::size_t kBlock = 128;

const uint8_t* blockOf(const Bytes& edid, std::size_t index);

// The byte 127 that makes a block's 128 bytes sum to 0 modulo 256.
uint8_t checksumFor(const uint8_t* block);
bool checksumSound(const uint8_t* block);

// Why validation refuses the whole blocks of an EDID; "" when it passes.
std::string invalidity(const Bytes& edid);

// The first block after block 0 tagged CEA-861 (0x02).
std::optional<std::size_t> firstCea(const Bytes& edid);

// The data block collection of a CEA-861 block as edidtrim reads it: the
// blocks from byte 4 that lie wholly below byte 2's offset d. A block that
// starts below d but ends past it ends the collection (straddles); a header
// that announces a block past byte 126 makes it out of bounds, and the
// blocks before it are listed all the same.
struct Collection {
    enum class Kind { other, audio, speakerAllocation, hdmiVendor };
    struct DataBlock {
        int pos;
        int size; // with the header byte
        Kind kind;
        bool removable() const { return kind != Kind::other; } // by --to-dvi
    };
    std::vector<DataBlock> blocks;
    int limit = 4; // just past the last block of the collection
    bool straddles = false;
    bool outOfBounds = false;

    int removedBytes() const;
    int removedCount() const;
    bool wellFormed() const { return !straddles && !outOfBounds; }
};

Collection collectionOf(const uint8_t* cea);

// The CEA-861 block once the walk has removed the data blocks of c that
// remove picks (one entry each): the rest moved down, zeros in the bytes
// freed before byte 127, byte 2 lowered by the bytes removed. Bytes 3 and
// 127 as they were.
Block afterRemoving(const uint8_t* cea, const Collection& c, const std::vector<bool>& remove);

// What a run on an EDID of whole blocks makes of it: whether it writes, its
// standard output, and the bytes written.
struct Outcome {
    bool written = false;
    std::string out;
    Bytes bytes;
};

Outcome trimmed(const Bytes& edid); // the default form
Outcome toDvi(const Bytes& edid);   // --to-dvi

} // namespace edidmodel
