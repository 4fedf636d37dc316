// SPDX-License-Identifier: MIT
#include "edid_model.h"

#include <algorithm>
#include <iterator>

namespace edidmodel {

namespace {

// Predicts, from the bytes of an EDID, what a run prints and writes. Both trimmed and toDvi
// validate the whole blocks first and turn a failure into an Outcome without bytes. toDvi then
// finds the first CEA-861 block, walks its data blocks into a Collection, and rebuilds the block
// without the removable ones. The checksum is computed last, after every other byte of the block
// is final.
constexpr uint8_t kBasicAudio = 0x40;

Outcome refused(const std::string& message) {
    return {false, message + "\n", {}};
}

// Splits the header into a tag in the top three bits and a payload length in the low five: 0x65 is
// tag 3 with 5 bytes. The length test comes before the identifier bytes are read, so a vendor
// block with fewer than three stays other.
Collection::Kind kindOf(const uint8_t* cea, int pos) {
    const int tag = cea[pos] >> 5;
    const int length = cea[pos] & 0x1F;
    if (tag == 1) {
        return Collection::Kind::audio;
    }
    if (tag == 4) {
        return Collection::Kind::speakerAllocation;
    }
    if (tag == 3 && length >= 3 && cea[pos + 1] == 0x03 && cea[pos + 2] == 0x0C &&
        cea[pos + 3] == 0x00) {
        return Collection::Kind::hdmiVendor;
    }
    return Collection::Kind::other;
}

} // namespace

const uint8_t* blockOf(const Bytes& edid, std::size_t index) {
    return edid.data() + index * kBlock;
}

uint8_t checksumFor(const uint8_t* block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock - 1; ++i) {
        sum += block[i];
    }
    // A sum of 1000 leaves 232, giving 24. A sum already divisible by 256 gives 256, which the
    // cast turns into 0.
    return static_cast<uint8_t>(256 - sum % 256);
}

bool checksumSound(const uint8_t* block) {
    return block[kBlock - 1] == checksumFor(block);
}

std::string invalidity(const Bytes& edid) {
    // Integer division drops a trailing partial block, so its bytes are not checked. Zero blocks
    // must return before the header comparison, which reads eight bytes.
    const std::size_t blocks = edid.size() / kBlock;
    if (blocks == 0) {
        return "EDID must have at least one block";
    }
    static const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (!std::equal(std::begin(header), std::end(header), edid.begin())) {
        return "First block has an invalid header";
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        if (!checksumSound(blockOf(edid, i))) {
            return "Block number " + std::to_string(i) + " has an invalid checksum";
        }
    }
    return "";
}

std::optional<std::size_t> firstCea(const Bytes& edid) {
    // Starts at 1 because block 0 is the base block. The extension count in byte 126 is not
    // consulted, so an extension is found even when the base block announces none.
    for (std::size_t i = 1; i < edid.size() / kBlock; ++i) {
        if (blockOf(edid, i)[0] == 0x02) {
            return i;
        }
    }
    return std::nullopt;
}

int Collection::removedBytes() const {
    int n = 0;
    for (const auto& b : blocks) {
        n += b.removable() ? b.size : 0;
    }
    return n;
}

int Collection::removedCount() const {
    return static_cast<int>(std::count_if(blocks.begin(), blocks.end(),
                                          [](const DataBlock& b) { return b.removable(); }));
}

Collection collectionOf(const uint8_t* cea) {
    Collection c;
    // An offset of 4 or less gives an empty collection. One above 127 cannot lead the walk outside
    // the block: at position 127 even a one-byte block fails the bounds test.
    const int end = cea[2];
    int pos = 4;
    while (pos < end) {
        const int size = (cea[pos] & 0x1F) + 1;
        // Tested before the straddle check, so a block that passes both the offset and byte 126
        // counts as out of bounds. A 32-byte block at 100 would end at 132 and is refused here.
        if (pos + size > 127) {
            c.outOfBounds = true;
            break;
        }
        if (pos + size > end) {
            c.straddles = true;
            break;
        }
        c.blocks.push_back({pos, size, kindOf(cea, pos)});
        pos += size;
    }
    c.limit = pos;
    return c;
}

Block afterRemoving(const uint8_t* cea, const Collection& c, const std::vector<bool>& remove) {
    std::vector<bool> gone(kBlock, false);
    int removedBytes = 0;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        // remove needs an entry for each block in c. The bytes are counted from these picks
        // because a caller may remove fewer blocks than removable() allows.
        if (remove[i]) {
            std::fill_n(gone.begin() + c.blocks[i].pos, c.blocks[i].size, true);
            removedBytes += c.blocks[i].size;
        }
    }
    Block out{};
    std::copy_n(cea, 4, out.begin());
    out[2] = static_cast<uint8_t>(cea[2] - removedBytes);
    std::size_t to = 4;
    // Runs up to byte 126, beyond the collection, so the descriptors after it move down as well.
    // If byte 2 is 26 and 14 bytes go, it becomes 12, and what began at 26 now begins at 12.
    for (std::size_t from = 4; from < kBlock - 1; ++from) {
        if (!gone[from]) {
            out[to++] = cea[from];
        }
    }
    out[kBlock - 1] = cea[kBlock - 1];
    return out;
}

Outcome trimmed(const Bytes& edid) {
    if (const std::string reason = invalidity(edid); !reason.empty()) {
        return refused("ERROR: Input EDID does not appear to be valid. (" + reason + ".)");
    }
    // Validation has ensured at least one whole block, so byte 126 exists.
    if (edid[126] == 0) {
        return refused("ERROR: Input EDID already has extensions flag cleared.");
    }
    Bytes out(edid.begin(), edid.begin() + kBlock);
    out[126] = 0;
    // Clearing the count changes the sum, so this must follow it: a count of 1 going to 0 raises
    // the checksum by 1.
    out[127] = checksumFor(out.data());
    return {true, "", out};
}

Outcome toDvi(const Bytes& edid) {
    if (const std::string reason = invalidity(edid); !reason.empty()) {
        return refused("ERROR: Input EDID does not appear to be valid. (" + reason + ".)");
    }
    const auto index = firstCea(edid);
    if (!index) {
        return refused("ERROR: CEA861 extension block is missing. A full 256 byte or larger edid "
                       "file with CEA-861 extension is required for --strip-audio.");
    }
    const uint8_t* cea = blockOf(edid, *index);
    if (cea[1] <= 1) {
        return refused(
            "ERROR: CEA861 extension block is older than version 2 and has no audio information.");
    }
    const bool flag = (cea[3] & kBasicAudio) != 0;
    if (cea[1] == 2 && !flag) {
        return refused("ERROR: CEA861 is version 2 and basic audio flag already clear.");
    }
    // Revision 2 is not walked, and a walk that meets an out-of-bounds header removes nothing.
    Collection c;
    std::string out;
    if (cea[1] >= 3) {
        c = collectionOf(cea);
        if (c.outOfBounds) {
            // Without this, audio blocks listed before the bad header would still be removed. The
            // message is kept in out and comes first if the next check refuses as well.
            c.blocks.clear();
            out = "ERROR: CEA861 block table address out of bounds.\n";
        }
        if (!flag && c.removedCount() == 0) {
            return {false, out + "ERROR: CEA861 audio/hdmi information is already absent.\n", {}};
        }
    }
    std::vector<bool> remove;
    for (const auto& b : c.blocks) {
        remove.push_back(b.removable());
    }
    // For revision 2 both c and remove are empty, so this copies the block unchanged and only the
    // flag and checksum differ.
    Block b = afterRemoving(cea, c, remove);
    b[3] = static_cast<uint8_t>(b[3] & ~kBasicAudio);
    b[kBlock - 1] = checksumFor(b.data());
    // Starting from a full copy keeps the other blocks, later CEA-861 ones included, and any
    // trailing partial block.
    Bytes bytes = edid;
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*index * kBlock));
    return {true, out, bytes};
}

} // namespace edidmodel
