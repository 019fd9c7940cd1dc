// The conformance corpus's reference list: one row per file with what the independent decoder
// made of it (status, mode, size, md5 of frame 0's pixels, target mode, format, frame count).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct CorpusRow {
    std::string path, status, mode, size, md5, target, format, frames;
};

inline std::vector<CorpusRow> ReadCorpusReference(const std::string& dir)
{
    std::vector<CorpusRow> rows;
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
        rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]});
    }
    return rows;
}
