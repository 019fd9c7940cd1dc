// rastrum guess, --layout and layout files beside raw data.
#include "io/raw_scenes.h"
#include "tools/cli_fixture.h"
#include "tools/minijson.h"

TEST_F(CliTest, GuessRanksTheLayoutAndItsOptionsReadTheFile)
{
    Write("scan.bin", SceneFile(skPhoto, px24RGB, 320, 200, hkZeros512, 8, 7));
    const CliResult json = Run({"guess", "--json", "--top", "3", "scan.bin"});
    ASSERT_EQ(json.code, 0) << json.err;
    const JNode doc = JParser::Parse(json.out);
    EXPECT_EQ(doc["size"].number, 512 + 320 * 200 * 3);
    ASSERT_EQ(doc["candidates"].items.size(), 3u);
    const JNode& best = doc["candidates"].items[0];
    EXPECT_EQ(best["options"].text, "--raw 320x200 --format 24rgb --header 512");
    EXPECT_GT(best["confidence"].number, doc["candidates"].items[1]["confidence"].number);
    EXPECT_FALSE(best["evidence"].text.empty());

    // The text form shows the same options; they read the file as the picture it is.
    const CliResult text = Run({"guess", "scan.bin"});
    ASSERT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("  1 "), std::string::npos);
    EXPECT_NE(text.out.find("--raw 320x200 --format 24rgb --header 512"), std::string::npos);

    EXPECT_EQ(Run({"guess"}).code, 2);
    EXPECT_EQ(Run({"guess", "-"}).code, 2);
    EXPECT_EQ(Run({"guess", "missing.bin"}).code, 1);
    WriteText("empty.bin", "");
    EXPECT_EQ(Run({"guess", "empty.bin"}).code, 1);
}

TEST_F(CliTest, LayoutFilesAreReadByOptionAndBesideTheData)
{
    // 4 x 2 gray behind a 3-byte header.
    Write("frame.dat", {9, 9, 9, 10, 20, 30, 40, 50, 60, 70, 80});
    WriteText("frame.dat.layout", "# grabber\nwidth = 4\nheight = 2\nformat = 8g\nheader = 3\n");
    const CliResult viaSidecar = Run({"dump", "frame.dat"});
    ASSERT_EQ(viaSidecar.code, 0) << viaSidecar.err;
    const CliResult viaOption = Run({"dump", "--layout", "frame.dat.layout", "frame.dat"});
    ASSERT_EQ(viaOption.code, 0) << viaOption.err;
    EXPECT_EQ(viaSidecar.out, viaOption.out);
    const std::string pixels(viaOption.out.end() - 8, viaOption.out.end());
    EXPECT_EQ(pixels, std::string("\x0a\x14\x1e\x28\x32\x3c\x46\x50", 8));
    // Options after --layout change single fields.
    const CliResult shifted = Run({"dump", "--layout", "frame.dat.layout", "--header", "2", "frame.dat"});
    ASSERT_EQ(shifted.code, 0);
    EXPECT_EQ(shifted.out.back(), '\x46');
    // A damaged layout file names itself and its line.
    WriteText("bad.layout", "width = 4\nheight = two\nformat = 8g\n");
    const CliResult bad = Run({"info", "--layout", "bad.layout", "frame.dat"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("bad.layout: Raw layout, line 2: height must be"), std::string::npos) << bad.err;
    // A recognised image keeps its own format even with a layout file beside it.
    Write("pic.pgm", {'P', '5', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 1, 2});
    WriteText("pic.pgm.layout", "width = 1\nheight = 1\nformat = 8g\n");
    const CliResult pgm = Run({"info", "--json", "pic.pgm"});
    ASSERT_EQ(pgm.code, 0) << pgm.err;
    EXPECT_EQ(JParser::Parse(pgm.out)["width"].number, 2);
}

TEST_F(CliTest, LayoutFilesCarrySensorLayouts)
{
    // 2 x 2 big-endian 16-bit gray: the same pixels through a layout file and through options.
    Write("be.bin", {0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01, 0xFF, 0xFE});
    WriteText("be.layout", "width = 2\nheight = 2\nformat = 16g\nendian = big\n");
    const CliResult viaFile = Run({"dump", "--native", "--layout", "be.layout", "be.bin"});
    const CliResult viaOptions = Run({"dump", "--native", "--raw", "2x2", "--format", "16g", "--endian", "big", "be.bin"});
    ASSERT_EQ(viaFile.code, 0) << viaFile.err;
    ASSERT_EQ(viaOptions.code, 0) << viaOptions.err;
    EXPECT_EQ(viaFile.out, viaOptions.out);
    EXPECT_EQ(viaFile.out.substr(viaFile.out.size() - 8), std::string("\x12\x34\xAB\xCD\x00\x01\xFF\xFE", 8));
}
