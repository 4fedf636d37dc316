// SPDX-License-Identifier: MIT
// The tool's two conversions and its usage text, apart from main so that
// other programs (tests, the fuzz target) can link them.
#pragma once

#include <cstdint>

#include "libedid.h"

// Prints the usage text; returns the exit status that goes with it, 0.
int usage(const char* programName);
// The default conversion: clears the extension count and drops every block after the base block.
int disableAllExts(EdidImage* image);
// The --to-dvi conversion of the first CEA-861 extension.
int stripHdmi(EdidImage* image);
// The filter of --to-dvi: removes audio, speaker allocation and HDMI vendor-specific data blocks.
int stripHdmiCallback(EdidBlock* block, int tagCode, const uint8_t* payload, int payloadLength,
                      void* userData);
