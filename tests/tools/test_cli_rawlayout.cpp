// The tool's sensor and video raw layouts: files read with a layout and written with the same
// one come back byte for byte, frames and their count, and the options refused.
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "minijson.h"

namespace {
using Bytes = std::vector<uint8_t>;

TEST_F(CliTest, RawLayoutsRoundTripThroughTheTool)
{
    struct Case {
        const char* size;
        std::vector<std::string> layout;  // as --name value pairs, given for reading and after --out- for writing
        size_t bytes;
    };
    // Sample data that every layout reproduces exactly: packed and big-endian samples are
    // lossless, the YUV frame and mosaic come from the writer itself.
    const std::vector<Case> cases = {
        {"5x3", {"--format", "16g", "--endian", "big", "--stride", "12"}, 36},
        {"5x3", {"--format", "16g", "--bits", "10", "--packing", "mipi"}, 21},
        {"5x3", {"--format", "48rgb", "--bits", "12:high", "--endian", "big"}, 90},
        {"7x5", {"--bayer", "grbg"}, 35},
        {"7x5", {"--yuv", "nv12"}, 35 + 2 * 4 * 3},
        {"7x5", {"--yuv", "p010", "--range", "full"}, 2 * (35 + 2 * 4 * 3)},
        {"7x5", {"--yuv", "uyvy", "--matrix", "bt709"}, 5 * 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout[1]);
        std::vector<std::string> read = {"convert", "--raw", c.size}, write = {"--out-raw"};
        for (size_t i = 0; i < c.layout.size(); i += 2) {
            read.push_back(c.layout[i]);
            read.push_back(c.layout[i + 1]);
            if (c.layout[i] != "--format") {
                write.push_back("--out-" + c.layout[i].substr(2));
                write.push_back(c.layout[i + 1]);
            }
        }
        // First a file made by the writer from random samples of the layout's pixel format...
        Write("seed.raw", RandomBytes(c.bytes * 4, 7));
        std::vector<std::string> make = read;
        make.push_back("seed.raw");
        make.push_back("a.raw");
        make.insert(make.end(), write.begin(), write.end());
        // (a mosaic or YUV frame is made from smooth 24-bit pixels instead)
        if (c.layout[0] == "--bayer" || c.layout[0] == "--yuv") {
            Bytes rgb;
            for (int i = 0; i < 7 * 5; ++i)
                for (int k = 0; k < 3; ++k)
                    rgb.push_back(uint8_t(60 + 9 * (i % 7) + 11 * (i / 7) + 23 * k));
            Write("seed.raw", rgb);
            make = {"convert", "--raw", c.size, "--format", c.layout[1] == "p010" ? "48rgb" : "24rgb", "seed.raw", "a.raw"};
            if (c.layout[1] == "p010") {
                Bytes wide;
                for (uint8_t b : rgb) {
                    wide.push_back(b);
                    wide.push_back(b);
                }
                Write("seed.raw", wide);
            }
            make.insert(make.end(), write.begin(), write.end());
        }
        auto r = Run(make);
        ASSERT_EQ(r.code, 0) << r.err;
        const Bytes a = Read("a.raw");
        ASSERT_EQ(a.size(), c.bytes);
        // ...then read with the layout and written with it again: the same bytes.
        std::vector<std::string> again = read;
        again.push_back("a.raw");
        again.push_back("b.raw");
        again.insert(again.end(), write.begin(), write.end());
        r = Run(again);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read("b.raw"), a);
    }
}

TEST_F(CliTest, RawFramesAndTheirCount)
{
    // Four 2 x 2 8-bit frames 6 bytes apart after a 2-byte header, and 3 bytes more.
    Bytes file = {0xAA, 0xBB};
    for (int f = 0; f < 4; ++f) {
        for (int i = 0; i < 4; ++i)
            file.push_back(uint8_t(10 * f + i));
        file.push_back(0xEE);
        file.push_back(0xEE);
    }
    file.insert(file.end(), {1, 2, 3});
    Write("f.raw", file);
    auto r = Run({"info", "--json", "--raw", "2x2", "--format", "8g", "--header", "2", "--frame-stride", "6", "f.raw"});
    ASSERT_EQ(r.code, 0) << r.err;
    const JNode info = JParser::Parse(r.out);
    EXPECT_EQ(info["image_count"].number, 4);
    EXPECT_EQ(info["params"]["frame_stride"].number, 6);
    r = Run({"convert", "--raw", "2x2", "--format", "8g", "--header", "2", "--frame-stride", "6", "--frame", "2", "f.raw",
             "--out-raw", "out.raw"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Read("out.raw"), (Bytes{20, 21, 22, 23}));
    // Without a frame stride the frames follow one another: 6 whole frames of 4 bytes in 27.
    r = Run({"info", "--json", "--raw", "2x2", "--format", "8g", "--header", "2", "f.raw"});
    EXPECT_EQ(JParser::Parse(r.out)["image_count"].number, 6);
    // A frame past the end is a warning and a zero image.
    r = Run({"convert", "--raw", "2x2", "--format", "8g", "--frame", "9", "f.raw", "--out-raw", "z.raw"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("frame 9"), std::string::npos) << r.err;
}

TEST_F(CliTest, RawLayoutOptionsRefused)
{
    Write("a.raw", Bytes(64, 1));
    const std::vector<std::vector<std::string>> cases = {
        {"info", "--yuv", "nv12", "a.raw"},                                             // needs --raw
        {"info", "--raw", "2x2", "--format", "8g", "--bits", "10", "--packing", "mipi", "a.raw"},  // 8-bit pixels
        {"info", "--raw", "2x2", "--format", "16g", "--packing", "mipi", "a.raw"},      // no --bits
        {"info", "--raw", "2x2", "--format", "16g", "--bits", "17", "a.raw"},
        {"info", "--raw", "2x2", "--format", "8g", "--bayer", "rggb", "a.raw"},
        {"info", "--raw", "2x2", "--format", "16g", "--stride", "3", "a.raw"},
        {"info", "--raw", "2x2", "--yuv", "nv13", "a.raw"},
        {"info", "--raw", "2x2", "--bayer", "rggb", "--gains", "1,2", "a.raw"},
        {"info", "--raw", "2x2", "--format", "8g", "--data", "hex", "--frame", "1", "a.raw"},
        {"convert", "--raw", "2x2", "--format", "8g", "a.raw", "b.png", "--out-yuv", "nv12"},  // needs --out-raw
    };
    for (const auto& args : cases) {
        const auto r = Run(args);
        EXPECT_EQ(r.code, 2) << args[args.size() - 2] << ": " << r.err;
    }
}

}  // namespace
