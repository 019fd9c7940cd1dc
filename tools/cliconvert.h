// What `rastrum convert` was asked to do, shared by the one-file form and the batch form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

class TRastrumIO;

namespace cli {

struct WriterOption;
struct GivenWriterOption {
    const WriterOption* option;
    std::string value;
};

struct ConvertPlan {
    LoadOptions load;
    std::optional<TPXPixelFormat> to;
    bool outRaw = false;
    std::string outType;  // --out-type as given
    std::optional<int32_t> outAlign;
    std::optional<uint8_t> outOrder, outData;
    bool outPlanar = false;
    RawLayoutOptions outLayout;  // --out-endian, --out-bits, --out-yuv...
    bool force = false;  // replace read-only outputs
    std::vector<GivenWriterOption> writerOptions;

    // Batch form.
    std::string outDir;        // --out-dir
    std::string nameTemplate;  // --name
    bool fromStdin = false;    // input names on standard input
    bool overwrite = false;    // replace outputs that exist (else they are skipped)
    int32_t jobs = 0;          // worker threads; 0: one per core
    bool Batch() const { return !outDir.empty() || fromStdin || !nameTemplate.empty() || jobs > 0 || overwrite; }
};

// The file type an output is written as (raw, --out-type, or the name's extension), checked
// against the writer options given. Raises UsageError, or Failure for a type this build cannot
// write.
int32_t PlanOutputType(const ConvertPlan& plan, const std::string& out);

// Settings of the whole run that depend only on the options; set before any image is loaded, so
// that worker threads only ever read them.
void PrepareRun(const ConvertPlan& plan);

// Converts the image loaded from `in` in io as the plan says and saves it to `out`. Raises
// Failure naming the file.
void SaveConverted(TRastrumIO& io, const std::string& in, const std::string& out, int32_t fileType,
                   const ConvertPlan& plan);

// The batch form: every input into --out-dir. Returns the exit code.
int RunBatchConvert(const ConvertPlan& plan, const std::vector<std::string>& operands);

}  // namespace cli
