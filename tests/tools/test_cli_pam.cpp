// PAM (P7) files are read by content: what `rastrum dump` writes reads back to the same samples,
// and damaged headers fail with a reason.
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {
using Bytes = std::vector<uint8_t>;

struct PamCase {
    const char* tupleType;
    int depth, maxval;
};

class PamRead : public CliTest, public ::testing::WithParamInterface<PamCase> {};

// A PAM with random samples, dumped with --native, gives back the very same file (comments
// aside); without --native it still loads and converts.
TEST_P(PamRead, DumpReadsBackToTheSameSamples)
{
    const auto& c = GetParam();
    const int width = 7, height = 3;
    const size_t bytes = size_t(width * height * c.depth * (c.maxval > 255 ? 2 : 1));
    Bytes data = RandomBytes(bytes, 11);
    if (c.maxval == 1)
        for (auto& b : data)
            b &= 1;
    const std::string header = "P7\nWIDTH 7\nHEIGHT 3\nDEPTH " + std::to_string(c.depth) + "\nMAXVAL " +
                               std::to_string(c.maxval) + "\nTUPLTYPE " + c.tupleType + "\nENDHDR\n";
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), data.begin(), data.end());
    Bytes commented = file;
    const std::string comment = "# made by hand\n";
    commented.insert(commented.begin() + 3, comment.begin(), comment.end());
    Write("in.bin", commented);  // no telling extension: found by content

    const auto r = Run({"dump", "--native", "in.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(file.begin(), file.end()));

    const auto png = Run({"convert", "in.bin", "out.png"});
    EXPECT_EQ(png.code, 0) << png.err;
}

INSTANTIATE_TEST_SUITE_P(TupleTypes, PamRead,
                         ::testing::Values(PamCase{"BLACKANDWHITE", 1, 1}, PamCase{"GRAYSCALE", 1, 255},
                                           PamCase{"GRAYSCALE", 1, 65535}, PamCase{"GRAYSCALE_ALPHA", 2, 255},
                                           PamCase{"RGB", 3, 255}, PamCase{"RGB", 3, 65535},
                                           PamCase{"RGB_ALPHA", 4, 255}));

// 16-bit alpha goes to the 8-bit alpha plane and comes back as the dump writes it (a * 257);
// samples below a MAXVAL of 1000 are scaled to the full range.
TEST_F(CliTest, PamScalesSamplesAndAlpha)
{
    std::string f = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    const Bytes px = {0x12, 0x34, 0, 0, 0xFF, 0xFF, 0x80, 0x80, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0, 0};
    f.append(px.begin(), px.end());
    WriteText("a.pam", f);
    auto r = Run({"dump", "--native", "a.pam"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, f);

    std::string g = "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1000\nENDHDR\n";  // no TUPLTYPE: gray
    const Bytes gs = {0x00, 0x00, 0x01, 0xF4, 0x27, 0x10};                     // 0, 500, 10000
    g.append(gs.begin(), gs.end());
    WriteText("g.pam", g);
    r = Run({"dump", "--native", "g.pam"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes want = {0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF};  // 500/1000 -> 32768 (rounded), above MAXVAL -> top
    EXPECT_EQ(r.out, "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n" +
                         std::string(want.begin(), want.end()));
}

// Damaged headers and data fail with a reason naming what is wrong.
TEST_F(CliTest, PamDamagedFilesFailWithAReason)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01\x02", "pixel data ends"},
        {"P7\nWIDTH 2\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n0123", "WIDTH is given twice"},
        {"P7\nWIDTH 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n0123", "no HEIGHT"},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n0123", "DEPTH is 3"},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 0\nENDHDR\n0123", "MAXVAL is \"0\""},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 70000\nENDHDR\n0123", "MAXVAL is \"70000\""},
        {"P7\nWIDTH -2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n0123", "WIDTH is \"-2\""},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nTUPLTYPE RGB\nENDHDR\n0123", "TUPLTYPE"},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n0123", "unsupported tuple type"},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\nENDHDR\n0123", "1 expected"},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nCOLOR 1\nMAXVAL 255\nENDHDR\n0123", "unknown header keyword"},
        {"P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 65535\nENDHDR\n0123", "pixels in a file of"},
    };
    for (const auto& [text, reason] : cases) {
        WriteText("bad.pam", text);
        const auto r = Run({"convert", "bad.pam", "out.png"});
        EXPECT_EQ(r.code, 1) << text;
        EXPECT_NE(r.err.find(reason), std::string::npos) << text << "\n" << r.err;
    }
}

}  // namespace
