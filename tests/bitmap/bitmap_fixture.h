// Shared set-up of the bitmap suites: default settings, a private temporary folder, and helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bitmap/pxalloc.h"
#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"

class BitmapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PXGlobalSettings().ResetToDefaults();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        tempDir = std::filesystem::temp_directory_path() / ("rastrum-bitmap-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(tempDir);
        std::filesystem::create_directories(tempDir);
        PXGlobalSettings().TempPath = tempDir.string() + "/";
    }
    void TearDown() override
    {
        PXSetAllocationLimit(0);
        PXGlobalSettings().ResetToDefaults();
        std::filesystem::remove_all(tempDir);
    }
    // Files left in the private temporary folder.
    size_t TempFileCount() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tempDir))
            ++n;
        return n;
    }
    std::filesystem::path tempDir;
};

// A deterministic byte pattern for row y of a bitmap.
inline std::vector<uint8_t> RowPattern(int64_t len, int32_t y, uint8_t seed = 0)
{
    std::vector<uint8_t> r(static_cast<size_t>(len));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = uint8_t(i * 7 + size_t(y) * 13 + seed);
    return r;
}

// Fills every row with RowPattern (through Scanline, so any location works).
inline void FillPattern(TPXBitmap& b, uint8_t seed = 0)
{
    for (int32_t y = 0; y < b.Height(); ++y) {
        const auto p = RowPattern(b.RowLen(), y, seed);
        std::copy(p.begin(), p.end(), b.Scanline(y));
    }
}

// True when every row holds RowPattern over its first `bytes` bytes (the whole row when 0).
inline bool HasPattern(TPXBitmap& b, uint8_t seed = 0, int64_t bytes = 0)
{
    for (int32_t y = 0; y < b.Height(); ++y) {
        const int64_t n = bytes ? bytes : b.RowLen();
        const auto p = RowPattern(n, y, seed);
        const uint8_t* row = b.Scanline(y);
        if (!std::equal(p.begin(), p.end(), row))
            return false;
    }
    return true;
}
