// The library's message table: texts shown by the file dialogs and built into their filters,
// looked up by number so that a translated table can stand in for the English one.
#pragma once

#include <cstdint>
#include <string>

enum : int32_t {
    pxmsgPreview = 0, pxmsgAdvanced = 45, pxmsgColors = 57, pxmsgFile = 128, pxmsgMem = 129,
    pxmsgAllImageFiles = 133, pxmsgAllVideoFiles = 134, pxmsgAllFiles = 135, pxmsgPixels = 142,
    pxmsgFrames = 143, pxmsg16M = 179,
};

// The text of a message in the current language (English); "" for an unknown number.
std::string PXMessage(int32_t id);
