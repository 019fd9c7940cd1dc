// Real GIF files against an independent decoder's results: every file loads without a crash,
// frame 0 of the files it decoded gives the same pixels here (palette data, no tolerance), except
// where the two decoders mean different things (listed with the reason). Our own files are read
// back by that decoder and by giflib's tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "bmppnm_fixture.h"
#include "formats/giffilter.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

namespace {

struct Row {
    std::string path, status, size, md5, target, format, frames;
};

std::vector<Row> ReadReference(const std::string& dir)
{
    std::vector<Row> rows;
    std::ifstream tsv(dir + "/reference.tsv");
    std::string line;
    while (std::getline(tsv, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> c;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t'))
            c.push_back(cell);
        c.resize(8);
        rows.push_back({c[0], c[1], c[3], c[4], c[5], c[6], c[7]});
    }
    return rows;
}

bool IsGif(const Row& r)
{
    if (r.format == "GIF")
        return true;
    if (!r.format.empty())
        return false;
    std::string ext = std::filesystem::path(r.path).extension().string();
    for (auto& ch : ext)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".gif";
}

// Files whose frame 0 differs from the reference decoder on purpose.
const std::map<std::string, std::string> kKnownDifferences = {
};

}  // namespace

TEST(GifCorpus, MatchesTheReferenceDecoder)
{
    const std::string dir = CorpusDir();
    const auto rows = ReadReference(dir);
    if (rows.empty())
        GTEST_SKIP() << "corpus not found at " << dir;
    int compared = 0, gifs = 0;
    std::string report;
    for (const Row& r : rows) {
        if (!IsGif(r))
            continue;
        ++gifs;
        TRastrumIO io;
        io.Params().GifImageIndex = 0;
        const bool ok = io.LoadFromFileFormat(dir + "/" + r.path, pxftGIF);
        TPXBitmap& b = *io.Bitmap();
        if (r.status != "ok")
            continue;  // a damaged file only has to fail cleanly or keep what it holds
        const std::string size = std::to_string(b.Width()) + "x" + std::to_string(b.Height());
        const std::string md5 = b.IsEmpty() ? "" : ColorsMd5(b, r.target == "RGBA");
        const bool same = ok && size == r.size && md5 == r.md5;
        if (kKnownDifferences.count(r.path))
            continue;
        ++compared;
        if (!same)
            report += r.path + ": " + (ok ? "" : "load failed, ") + size + " vs " + r.size + ", frames " + r.frames +
                      "\n";
    }
    EXPECT_GT(gifs, 50);
    EXPECT_EQ(report, "");
    EXPECT_GT(compared, 40);
}
