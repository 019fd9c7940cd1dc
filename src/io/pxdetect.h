// Content tests of the built-in formats, run by FindStreamFormat over a window on the stream.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pxstreams.h"

// A read-only window on another stream: position 0 is the outer stream's position `start`, the
// size is what follows it. The first bytes are read once and served from memory, so the many
// small reads of the content tests cost one read of the outer stream for most files. Reads never
// go past the window's end. The outer stream's position is left wherever the last read ended.
class TPXDetectStream : public TStream {
public:
    static constexpr int64_t PrefixSize = 4096;

    TPXDetectStream(TStream& outer, int64_t start, int64_t size);
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }
    void SetSize(int64_t) override { throw EStreamError("Stream is read-only"); }

    // Exactly count bytes at offset, or false.
    bool Peek(int64_t offset, void* buffer, int64_t count);

private:
    TStream& outer_;
    int64_t start_;
    int64_t size_;
    int64_t pos_ = 0;
    std::vector<uint8_t> prefix_;
};

// The id of the first built-in content test that matches the window, 0 when none does. Plug-in
// tests and the tests of engines this platform lacks are not run here.
int32_t PXDetectBuiltInFormat(TPXDetectStream& s);

// Single tests, for the registry's users and for tests.
bool PXIsPortablePixmap(TPXDetectStream& s);
bool PXIsTIFFCameraRaw(TPXDetectStream& s);      // a TIFF-structured camera-raw file
bool PXHasCameraRawSignature(TPXDetectStream& s);  // the camera-raw marks of the first 16 bytes
