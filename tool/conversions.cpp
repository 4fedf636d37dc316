// SPDX-License-Identifier: MIT
#include "conversions.h"

#include <cstdio>

// Edits an EDID image in place, either dropping its extensions or stripping audio and HDMI data
// from one, and prints the usage text. Both conversions return 1 once the image has changed and 0,
// after an error message, when there was nothing to convert; main writes the output only after a
// 1. Each one recomputes the checksum of the block it edited.
int usage(const char* programName) {
    std::printf("Usage: %s [--to-dvi] input_file output_file\n", programName);
    std::printf(" --to-dvi Keeps the extensions but removes audio information and the HDMI\n");
    std::printf("          identifier. This should make an HDMI device appear to be DVI.\n");
    return 0;
}

int disableAllExts(EdidImage* image) {
    EdidBlock* base = edidBlock(image, 0);
    if (edidZeroExtensions(base) == 0) {
        std::fprintf(edidMessageStream(),
                     "ERROR: Input EDID already has extensions flag cleared.\n");
        return 0;
    }
    edidFixChecksum(base);
    // The image must shrink along with the count: a base block with one extension goes from two
    // blocks to one.
    edidTruncate(image, 1);
    return 1;
}

int stripHdmiCallback(EdidBlock* /*block*/, int tagCode, const uint8_t* payload, int payloadLength,
                      void* /*userData*/) {
    // Repacks the arguments so that the libedid predicates can judge them; a nonzero result marks
    // the block for removal.
    const EdidDataBlock dataBlock{tagCode, payload, payloadLength};
    return edidCEA861IsAudioDataBlock(&dataBlock) ||
           edidCEA861IsSpeakerAllocationDataBlock(&dataBlock) ||
           edidCEA861IsHdmiVendorDataBlock(&dataBlock);
}

int stripHdmi(EdidImage* image) {
    EdidBlock* cea = edidFindExtensionBlock(image, kCEA861Tag);
    if (cea == nullptr) {
        std::fprintf(edidMessageStream(),
                     "ERROR: CEA861 extension block is missing. A full 256 byte or larger edid "
                     "file with CEA-861 extension is required for --strip-audio.\n");
        return 0;
    }
    const int revision = edidCEA861Version(cea);
    if (revision <= 1) {
        std::fprintf(edidMessageStream(),
                     "ERROR: CEA861 extension block is older than version 2 and has no audio "
                     "information.\n");
        return 0;
    }
    // The result is kept because a flag that was already clear is a failure only if nothing else
    // gets removed.
    const int flagCleared = edidCEA861ClearDTDFlag(cea, kCEA861BasicAudio);
    // Version 2 has no data block collection, so the flag is all there is to change.
    if (revision == 2) {
        if (!flagCleared) {
            std::fprintf(edidMessageStream(),
                         "ERROR: CEA861 is version 2 and basic audio flag already clear.\n");
            return 0;
        }
        edidFixChecksum(cea);
        return 1;
    }
    const int removed = edidCEA861StripDataBlocks(cea, stripHdmiCallback, nullptr);
    // Either change is enough: with the flag already clear but two blocks removed, the conversion
    // still succeeds.
    if (!flagCleared && removed == 0) {
        std::fprintf(edidMessageStream(),
                     "ERROR: CEA861 audio/hdmi information is already absent.\n");
        return 0;
    }
    edidFixChecksum(cea);
    return 1;
}
