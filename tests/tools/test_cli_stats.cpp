// `rastrum stats` checked against numpy on the same samples, and its histogram files.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Runs that fixed python3 with all output thrown away, so only the exit status counts; zero means
// numpy imported.
bool HaveNumpy()
{
    return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

// Debian's own python3, where python3-numpy lives.
// The checker: loads the raw samples with numpy and compares every figure of the JSON report.
constexpr const char* kChecker = R"(
import json, sys
import numpy as np
raw, dtype, channels, width, height, report, skip = sys.argv[1:8]
a = np.fromfile(raw, dtype=dtype, offset=int(skip)).reshape(int(height), int(width), int(channels)).astype(np.float64)
r = json.load(open(report))
top = 65535 if dtype.endswith('u2') else 255
assert len(r['channels']) == int(channels), r
for k, c in enumerate(r['channels']):
    v = a[:, :, k]
    want = dict(min=v.min(), max=v.max(), mean=v.mean(), stddev=v.std(), at_zero=(v == 0).sum(), at_max=(v == top).sum())
    for key, value in want.items():
        assert abs(c[key] - value) <= 1e-9 * max(1.0, abs(value)), (c['name'], key, c[key], value)
print('ok')
)";

// 16-bit RGB (a PAM) with clipped samples at both ends, 8-bit gray, and 8-bit RGB.
TEST_F(CliTest, StatsAgreeWithNumpy)
{
    // Without numpy the checker cannot run, so the test is skipped rather than failed.
    if (!HaveNumpy())
        GTEST_SKIP() << "python3-numpy is not installed (scripts/setup-deps installs it)";
    WriteText("check.py", kChecker);
    struct Case {
        std::vector<std::string> load;
        const char* dtype;
        int channels, sampleBytes;
    };
    const std::vector<Case> cases = {
        {{"--native"}, ">u2", 3, 2},  // a 16-bit PAM
        {{"--raw", "37x23", "--format", "8g"}, "u1", 1, 1},
        {{"--raw", "37x23", "--format", "24rgb"}, "u1", 3, 1},
    };
    for (const auto& c : cases) {
        size_t headerBytes = 0;
        // One image of 37 x 23 pixels. For the PAM case that is 37 * 23 * 3 * 2 = 5106 bytes, and
        // every case uses the same seed.
        Bytes data = RandomBytes(size_t(37 * 23 * c.channels * c.sampleBytes), 99);
        // The first 20 bytes become 0 and the next 20 become 0xFF, so at_zero and at_max are never
        // zero. With 8-bit samples that is 20 samples at 0 and 20 at 255. With big-endian 16-bit
        // samples it is 10 samples at 0 and 10 at 65535.
        for (size_t i = 0; i < 40; ++i)
            data[i] = i < 20 ? 0 : 0xFF;  // clipped samples at 0 and at the top
        // The PAM header goes in front of the samples, and its length is passed to the checker as
        // the numpy offset so the samples line up.
        if (c.load[0] == "--native") {
            const std::string h = "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n";
            data.insert(data.begin(), h.begin(), h.end());
            headerBytes = h.size();
        }
        Write("in.raw", data);
        std::vector<std::string> args = {"stats", "--json"};
        args.insert(args.end(), c.load.begin(), c.load.end());
        args.push_back("in.raw");
        const auto r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        WriteText("report.json", r.out);
        // The arguments follow the checker's sys.argv order: raw file, dtype, channels, width,
        // height, report, skip. The dtype is single-quoted because '>u2' would otherwise be a
        // shell redirect. All checker output goes to check.out, which is shown if the check fails.
        const std::string cmd = "cd " + Quote(Path("")) + " && /usr/bin/python3 check.py in.raw '" + c.dtype + "' " +
                                std::to_string(c.channels) + " 37 23 report.json " +
                                std::to_string(headerBytes) + " >check.out 2>&1";
        // A failed Python assert exits non-zero; only a clean run that printed ok returns 0.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << c.dtype << "\n" << ReadText("check.out") << "\n" << r.out;
    }
}

TEST_F(CliTest, StatsHistogramFiles)
{
    // Two gray pixels at 0, one at 7, one at 255.
    Write("g.raw", Bytes{0, 7, 255, 0});
    // Two pixels hold 0, one holds 7 and one holds 255, so the CSV must list those counts.
    auto r = Run({"stats", "--raw", "2x2", "--format", "8g", "g.raw", "--histogram", "h.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string csv = ReadText("h.csv");
    // rfind at position 0 returns 0 only when the CSV begins with this prefix. The "1,0" row shows
    // that values with no samples are still written.
    EXPECT_EQ(csv.rfind("value,gray\n0,2\n1,0\n", 0), 0u);
    EXPECT_NE(csv.find("\n7,1\n"), std::string::npos);
    EXPECT_NE(csv.find("\n255,1\n"), std::string::npos);
    EXPECT_NE(r.out.find("at_zero: 2"), std::string::npos) << r.out;

    // An 8-bit histogram saved as PNG is 256 columns wide, one per sample value.
    r = Run({"stats", "--raw", "2x2", "--format", "8g", "g.raw", "--histogram", "h.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"info", "--json", "h.png"});
    EXPECT_NE(r.out.find("\"width\":256"), std::string::npos) << r.out;

    // An unsupported histogram extension is a usage error (exit 2). A missing input file is a run
    // failure (exit 1).
    EXPECT_EQ(Run({"stats", "g.raw", "--raw", "2x2", "--format", "8g", "--histogram", "h.txt"}).code, 2);
    EXPECT_EQ(Run({"stats", "missing.png"}).code, 1);
}

}  // namespace
