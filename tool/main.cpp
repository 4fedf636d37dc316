// SPDX-License-Identifier: MIT
// edidtrim: removes an EDID's extension blocks, or with --to-dvi strips audio
// and the HDMI identifier from its CEA-861 extension.
//
// Exit status is 1 when the output was written and 0 otherwise: scripts
// depend on this reversed convention.
#include <cstdio>
#include <cstring>

#include "conversions.h"
#include "libedid.h"

int main(int argc, char* argv[]) {
    int toDvi = 0;
    const char* inputPath = nullptr;
    const char* outputPath = nullptr;
    if (argc == 3) {
        inputPath = argv[1];
        outputPath = argv[2];
    } else if (argc == 4 && std::strcmp(argv[1], "--to-dvi") == 0) {
        toDvi = 1;
        inputPath = argv[2];
        outputPath = argv[3];
    } else {
        return usage(argc > 0 ? argv[0] : "edidtrim");
    }

    edidKeepMessagesOutOf(outputPath);
    EdidImage image;
    char errorText[kErrorTextSize] = {};
    if (!edidReadFile(&image, inputPath)) {
        return 0;
    }
    if (!edidIsValid(&image, errorText)) {
        std::fprintf(edidMessageStream(), "ERROR: Input EDID does not appear to be valid. (%s.)\n",
                     errorText);
        return 0;
    }
    if (!(toDvi ? stripHdmi(&image) : disableAllExts(&image))) {
        return 0;
    }
    if (!edidIsValid(&image, errorText)) {
        std::fprintf(edidMessageStream(),
                     "ERROR: Internal error, something inexplicable happened. (%s.)\n", errorText);
        return 0;
    }
    if (!edidWriteFile(&image, outputPath)) {
        return 0;
    }
    return 1;
}
