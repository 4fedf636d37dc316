// SPDX-License-Identifier: MIT
// The tool's two conversions and its usage text, apart from main so that
// other programs (tests, the fuzz target) can link them.
#pragma once

#include <array>
#include <cstdint>

#include "libedid.h"

// IEEE OUI 00-0C-03 of HDMI, least significant byte first, as it opens the
// payload of the HDMI vendor-specific data block.
inline constexpr std::array<uint8_t, 3> hdmi_header = {0x03, 0x0C, 0x00};

int usage(const char* programName);
int disableAllExts(EdidImage* image);
int stripHdmi(EdidImage* image);
int stripHdmiCallback(EdidBlock* block, int tagCode, const uint8_t* payload, int payloadLength,
                      void* userData);
