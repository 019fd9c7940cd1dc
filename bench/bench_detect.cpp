// Format detection of real files against the cheapest thing a detector could do: open each file
// and read its first 64 KiB. Both run over the same files in the same process, so their ratio
// (detect / read) is what to look at; detection must stay within twice the reading time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "io/pxformatreg.h"
#include "platform/pxstreams.h"

namespace {

const std::vector<std::string>& CorpusFiles()
{
    static const std::vector<std::string> files = [] {
        std::vector<std::string> list;
        const char* env = std::getenv("RASTRUM_CORPUS_DIR");
        const std::filesystem::path dir = env ? env : RASTRUM_CORPUS_DIR;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec))
                list.push_back(it->path().string());
        return list;
    }();
    return files;
}

void BM_DetectCorpus(benchmark::State& state)
{
    const auto& files = CorpusFiles();
    if (files.empty()) {
        state.SkipWithError("corpus not found (set RASTRUM_CORPUS_DIR)");
        return;
    }
    for (auto _ : state)
        for (const auto& f : files)
            benchmark::DoNotOptimize(FindFileFormat(f, 0));
    state.counters["files"] = double(files.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}
BENCHMARK(BM_DetectCorpus)->Unit(benchmark::kMillisecond);

void BM_OpenAndRead64KCorpus(benchmark::State& state)
{
    const auto& files = CorpusFiles();
    if (files.empty()) {
        state.SkipWithError("corpus not found (set RASTRUM_CORPUS_DIR)");
        return;
    }
    std::vector<uint8_t> buffer(64 * 1024);
    for (auto _ : state)
        for (const auto& f : files) {
            TPXWideFileStream s(f, fmOpenRead);
            benchmark::DoNotOptimize(s.Read(buffer.data(), int64_t(buffer.size())));
        }
    state.counters["files"] = double(files.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}
BENCHMARK(BM_OpenAndRead64KCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
