/*
 * Maps each message number to its English text with a switch; any number outside the table reaches
 * the default branch and yields an empty string.
 */
#include "io/pxmessages.h"

std::string PXMessage(int32_t id)
{
    switch (id) {
    case pxmsgPreview: return "Preview";
    case pxmsgAdvanced: return "Advanced";
    case pxmsgColors: return "Colors";
    case pxmsgFile: return "File";
    case pxmsgMem: return "Mem";
    case pxmsgAllImageFiles: return "All Image Files";
    case pxmsgAllVideoFiles: return "All Video Files";
    case pxmsgAllFiles: return "All Files";
    case pxmsgPixels: return "pixels";
    case pxmsgFrames: return "frames";
    case pxmsg16M: return "16M";
    default: return std::string();
    }
}
