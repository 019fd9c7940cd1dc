// `rastrum convert IN... --out-dir DIR`: many files converted by worker threads, each with its own
// I/O component, so that no more images are held than there are workers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "cli.h"
#include "cliconvert.h"
#include "common/pxsettings.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxsystem.h"

namespace cli {

namespace {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Output name templates: literal text with {field} or {field:WIDTH} (numbers padded with zeros to
// WIDTH digits); {{ and }} stand for braces.
struct NameTemplate {
    struct Piece {
        std::string text;   // literal text, or the field's name
        bool field = false;
        int width = 0;
    };
    std::vector<Piece> pieces;
    bool usesFrame = false;
};

struct NameFields {
    std::string stem, name, ext;
    int64_t frame = 0, n = 1;
};

constexpr const char* kFields = "stem, name, ext, frame, n";

// Builds pieces by walking the text once, collecting literal characters until a field opens and
// then flushing them as one piece. For example, "{stem}_{frame:4}.png" gives the field stem, the
// literal "_", the field frame with width 4 and the literal ".png", and it sets usesFrame.
NameTemplate ParseTemplate(const std::string& text)
{
    NameTemplate t;
    std::string literal;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Doubled braces are checked first, so "{{" and "}}" become one literal brace before
        // either character can count as unmatched or as the start of a field.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            literal += c;
            ++i;
            continue;
        }
        if (c == '}')
            throw UsageError("unmatched '}' in --name template '" + text + "' (write }} for a brace)");
        if (c != '{') {
            literal += c;
            continue;
        }
        // The field name runs to the next '}', so a '{' inside it stays in the name and is then
        // rejected as an unknown field.
        const size_t close = text.find('}', i);
        if (close == std::string::npos)
            throw UsageError("unclosed '{' in --name template '" + text + "'");
        std::string field = text.substr(i + 1, close - i - 1);
        int width = 0;
        if (const size_t colon = field.find(':'); colon != std::string::npos) {
            // The width must be a whole number from 1 to 12; "{frame:4}" keeps the name "frame"
            // and the width 4.
            width = int(ParseInteger("--name width of {" + field + "}", field.substr(colon + 1), 1, 12));
            field.resize(colon);
        }
        const bool numeric = field == "frame" || field == "n";
        if (!numeric && field != "stem" && field != "name" && field != "ext")
            throw UsageError("unknown field {" + field + "} in --name template (fields: " + kFields + ")");
        if (width && !numeric)
            throw UsageError("{" + field + "} takes no width (only {frame} and {n} are numbers)");
        if (!literal.empty())
            t.pieces.push_back({literal, false, 0});
        literal.clear();
        t.pieces.push_back({field, true, width});
        t.usesFrame = t.usesFrame || field == "frame";
        // Jumps to the closing brace; the loop's ++i then resumes just after it.
        i = close;
    }
    if (!literal.empty())
        t.pieces.push_back({literal, false, 0});
    return t;
}

// Appends literals as they are and fields from f; numbers are padded on the left with zeros. With
// frame 7, {frame:4} gives "0007", while 12345 stays "12345" because a number is never cut to the
// width.
std::string Render(const NameTemplate& t, const NameFields& f)
{
    std::string out;
    for (const auto& p : t.pieces) {
        if (!p.field) {
            out += p.text;
            continue;
        }
        if (p.text == "stem" || p.text == "name" || p.text == "ext") {
            out += p.text == "stem" ? f.stem : p.text == "name" ? f.name : f.ext;
            continue;
        }
        std::string digits = std::to_string(p.text == "frame" ? f.frame : f.n);
        if (int(digits.size()) < p.width)
            digits.insert(0, size_t(p.width) - digits.size(), '0');
        out += digits;
    }
    return out;
}

// The literal extension the template ends with ("png" of "{stem}_{frame}.png"), or empty when
// the extension comes from a field.
std::string LiteralExtension(const NameTemplate& t)
{
    if (t.pieces.empty() || t.pieces.back().field)
        return {};
    const std::string& last = t.pieces.back().text;
    const size_t dot = last.rfind('.');
    // A '/' after the last dot means the dot belongs to a folder name. For example, "{stem}.d/out"
    // has no extension.
    return dot == std::string::npos || last.find('/', dot) != std::string::npos ? std::string() : last.substr(dot + 1);
}

// Uses std::filesystem's split: "a.tar.gz" gives the stem "a.tar" and the ext "gz" without its
// dot, and n is the 1-based position of the input.
NameFields FieldsOf(const std::string& input, int64_t n)
{
    const fs::path p(input);
    NameFields f;
    f.name = p.filename().string();
    f.stem = p.stem().string();
    f.ext = p.extension().string();
    if (!f.ext.empty())
        f.ext.erase(0, 1);
    f.n = n;
    return f;
}

// The output path for a rendered name: it must stay inside the output folder, so a name from a
// template or an input cannot climb out of it or point elsewhere.
fs::path OutputPath(const fs::path& outDir, const std::string& rendered)
{
    // lexically_normal folds "a/./b" and "a/../b", so any ".." left afterwards climbs above the
    // output folder, as in "../x". Absolute names, names ending in a folder and "." itself are
    // also refused.
    const fs::path rel = fs::path(rendered).lexically_normal();
    bool bad = rendered.empty() || rel.empty() || rel.has_root_path() || rel.filename().empty() ||
               rel == "." || rendered.back() == '/';
    for (const auto& part : rel)
        bad = bad || part == "..";
    if (bad)
        throw Failure("output name '" + rendered + "' is not a file name inside the output folder");
    return outDir / rel;
}

// ---------------------------------------------------------------------------------------------
// The inputs: operands, @lists and standard input, one name per line (a carriage return before
// the line end is dropped, empty lines are skipped). A folder stands for the files in it.
void AddListed(std::istream& in, std::vector<std::string>& names)
{
    std::string line;
    // The list is opened in binary mode, so a CRLF list keeps its '\r' here, and the next step
    // drops it.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.push_back(line);
    }
}

void AddOperand(const std::string& arg, std::vector<std::string>& names)
{
    if (arg == "-")
        throw UsageError("'-' cannot be a batch input; --from-stdin reads input names from standard input");
    // A lone "@" has no list name and is taken as an ordinary file name.
    if (arg.size() > 1 && arg[0] == '@') {
        std::ifstream list(arg.substr(1), std::ios::binary);
        if (!list)
            throw UsageError("cannot read the list of inputs '" + arg.substr(1) + "'");
        AddListed(list, names);
        return;
    }
    std::error_code ec;
    // On a folder, only the regular files directly inside it are taken, not those in subfolders,
    // and names starting with '.' are left out. They are sorted so that {n} and the order of work
    // do not depend on directory order. When the check fails, the argument falls through and is
    // treated as a file name.
    if (fs::is_directory(arg, ec)) {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(arg, ec)) {
            const std::string leaf = e.path().filename().string();
            std::error_code fileEc;
            if (!leaf.empty() && leaf[0] != '.' && e.is_regular_file(fileEc))
                files.push_back(e.path().string());
        }
        if (ec)
            throw UsageError("cannot list the folder '" + arg + "': " + ec.message());
        std::sort(files.begin(), files.end());
        names.insert(names.end(), files.begin(), files.end());
        return;
    }
    names.push_back(arg);
}

std::string Duration(double seconds)
{
    // Rounds to whole seconds. For example, 65 gives "1:05" and 3725.4 gives "1:02:05".
    const auto s = int64_t(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return buf;
}

std::string MiB(uint64_t bytes)
{
    char buf[32];
    // 1572864 bytes give "1.5".
    std::snprintf(buf, sizeof buf, "%.1f", double(bytes) / 1048576.0);
    return buf;
}

// ---------------------------------------------------------------------------------------------
struct Batch {
    // Held by reference, so the plan must outlive the batch.
    const ConvertPlan& plan;
    NameTemplate name;
    fs::path outDir;
    // Zero means each output's type is worked out from its own name by TypeFor.
    int32_t fixedType = 0;  // the output type when the options or the template fix it
    std::vector<std::string> inputs;
    // Input sizes, used only for progress; an input whose size cannot be read counts as 0.
    std::vector<uint64_t> sizes;
    // An empty string means no early failure. These are filled before the workers start and are
    // only read afterwards.
    std::vector<std::string> earlyFailure;  // per input: a failure known before the run

    std::mutex lock;  // guards what follows
    // Notified after each finished input, and it wakes the progress loop in RunBatchConvert.
    std::condition_variable changed;
    // Filled first, in input order, by the pass before the run, then by the workers for names that
    // use {frame}.
    std::map<fs::path, size_t> claimed;  // output path -> input that writes it
    std::vector<std::string> failed;
    size_t converted = 0, skipped = 0, done = 0;
    uint64_t doneBytes = 0;

    // Each worker takes the next input index with fetch_add, so every index goes to exactly one
    // worker without taking the lock.
    std::atomic<size_t> next{0};

    explicit Batch(const ConvertPlan& p) : plan(p) {}

    // Rewraps a usage error as a Failure whose message names the output, which Worker prints as it
    // is.
    int32_t TypeFor(const std::string& out)
    {
        if (fixedType)
            return fixedType;
        try {
            return PlanOutputType(plan, out);
        } catch (const UsageError& e) {
            throw Failure(out + ": " + e.what());
        }
    }

    // Claims an output path for an input; false when another input writes it.
    bool Claim(const fs::path& out, size_t input, std::string& owner)
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto [it, fresh] = claimed.emplace(out, input);
        // emplace keeps an existing entry. An input that claims again a path it already owns from
        // the earlier pass still succeeds.
        if (fresh || it->second == input)
            return true;
        owner = inputs[it->second];
        return false;
    }

    // One image of an input (the frame of --index, or frame `frame` with {frame}). True when it
    // was written, false when skipped.
    bool ConvertFrame(size_t i, const NameFields& fields, std::optional<int32_t> frame)
    {
        const std::string& in = inputs[i];
        NameFields f = fields;
        // {frame} is the explicit frame if there is one, else --index, else 0.
        f.frame = frame.value_or(plan.load.index.value_or(0));
        const fs::path out = OutputPath(outDir, Render(name, f));
        const std::string outName = out.string();
        std::string owner;
        if (!Claim(out, i, owner))
            throw Failure(InputLabel(in) + ": its output " + outName + " is also the output of " + owner);
        std::error_code ec;
        // symlink_status makes an existing link count as an existing output without following it.
        // Skipping here avoids loading the input at all.
        if (!plan.overwrite && fs::exists(fs::symlink_status(out, ec)))
            return false;
        // The type is resolved before folders are made or the input is loaded, so a bad extension
        // fails without doing any work.
        const int32_t fileType = TypeFor(outName);
        // Subfolders are made only when the rendered name holds a '/'.
        if (out.has_parent_path() && out.parent_path() != outDir) {
            fs::create_directories(out.parent_path(), ec);
            if (ec)
                throw Failure(out.parent_path().string() + ": cannot create the folder: " + ec.message());
        }
        LoadOptions load = plan.load;
        if (frame)
            load.index = *frame;
        // A fresh I/O component per image, destroyed on return, so each worker holds one image at
        // a time.
        TRastrumIO io;
        LoadImage(io, in, load);
        SaveConverted(io, in, outName, fileType, plan);
        return true;
    }

    // Converts one input; returns (written, skipped) images.
    std::pair<size_t, size_t> ConvertInput(size_t i)
    {
        // Failures found before the run are thrown here, so Worker reports and counts them like
        // any other.
        if (!earlyFailure[i].empty())
            throw Failure(earlyFailure[i]);
        const NameFields fields = FieldsOf(inputs[i], int64_t(i) + 1);
        std::vector<std::optional<int32_t>> frames;
        // There is one output when the name has no {frame}, when --index picks a single image, or
        // when raw loading is set.
        if (!name.usesFrame || plan.load.index || plan.load.raw) {
            frames.push_back(std::nullopt);
        } else {
            // Every image of the file, each to its own name.
            TRastrumIO io;
            int32_t count = 0;
            // When reading the parameters returns nonzero, the image count comes from them;
            // otherwise the file is loaded with the plan's options to learn the count.
            if (ReadImageParams(io, inputs[i], plan.load) != 0) {
                count = io.Params().ImageCount;
            } else {
                LoadImage(io, inputs[i], plan.load);
                count = io.Params().ImageCount;
            }
            // A count of 0 still yields frame 0, so every input produces at least one output.
            for (int32_t k = 0; k < std::max(count, 1); ++k)
                frames.push_back(k);
        }
        size_t written = 0, skippedHere = 0;
        for (const auto& frame : frames)
            (ConvertFrame(i, fields, frame) ? written : skippedHere) += 1;
        return {written, skippedHere};
    }

    // Catches every failure per input so one bad file does not stop the batch. Failure messages
    // already name the input, and the other errors get its label added.
    void Worker()
    {
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= inputs.size())
                return;
            std::string error;
            std::pair<size_t, size_t> result{0, 0};
            try {
                result = ConvertInput(i);
            } catch (const Failure& e) {
                error = e.what();
            } catch (const UsageError& e) {
                error = InputLabel(inputs[i]) + ": " + e.what();
            } catch (const std::bad_alloc&) {
                error = InputLabel(inputs[i]) + ": out of memory";
            } catch (const std::exception& e) {
                error = InputLabel(inputs[i]) + ": " + e.what();
            }
            if (!error.empty())
                PrintError(error);
            std::lock_guard<std::mutex> hold(lock);
            if (!error.empty())
                failed.push_back(inputs[i]);
            converted += result.first;
            skipped += result.second;
            // done is counted for failed inputs too; the progress loop waits until it reaches the
            // number of inputs.
            ++done;
            doneBytes += sizes[i];
            changed.notify_all();
        }
    }
};

std::string ProgressLine(size_t done, size_t total, uint64_t doneBytes, uint64_t totalBytes, double elapsed)
{
    constexpr int kBar = 24;
    // Progress is measured by bytes, falls back to the file count when no sizes are known, and is
    // 1.0 for an empty batch. For example, 30 of 120 MiB gives 0.25, which fills 6 of the 24
    // cells.
    const double part = totalBytes ? double(doneBytes) / double(totalBytes) : total ? double(done) / double(total) : 1.0;
    const int filled = int(part * kBar);
    std::string line = "[" + std::string(size_t(filled), '#') + std::string(size_t(kBar - filled), ' ') + "] " +
                       std::to_string(done) + "/" + std::to_string(total) + " files, " + MiB(doneBytes) + "/" +
                       MiB(totalBytes) + " MiB";
    // The remaining time is elapsed × (1 − part) / part; 10 s at 0.25 gives "0:30 left". It is not
    // shown at 0, at 1 or in the first half second.
    if (part > 0.0 && part < 1.0 && elapsed > 0.5)
        line += ", " + Duration(elapsed * (1.0 - part) / part) + " left";
    return line;
}
}  // namespace

int RunBatchConvert(const ConvertPlan& plan, const std::vector<std::string>& operands)
{
    // The batch writes every output inside this folder, so it cannot run without it.
    if (plan.outDir.empty())
        throw UsageError("converting several files needs --out-dir DIR");
    Batch batch(plan);
    if (!plan.nameTemplate.empty()) {
        batch.name = ParseTemplate(plan.nameTemplate);
    } else if (plan.outRaw) {
        batch.name = ParseTemplate("{stem}.raw");
    } else if (!plan.outType.empty()) {
        // A leading dot is dropped and the type lowercased, so ".PNG" names outputs "{stem}.png".
        std::string ext = plan.outType[0] == '.' ? plan.outType.substr(1) : plan.outType;
        batch.name = ParseTemplate("{stem}." + Lower(ext));
    } else {
        throw UsageError("--out-dir needs --out-type TYPE or --name TEMPLATE to name the outputs");
    }
    // Output types fixed by the options or the template are checked before any work.
    if (plan.outRaw || !plan.outType.empty())
        batch.fixedType = PlanOutputType(plan, "x");
    else if (const std::string ext = LiteralExtension(batch.name); !ext.empty())
        batch.fixedType = PlanOutputType(plan, "x." + ext);

    // Operands keep their order and standard-input names come after them; this order sets {n} and
    // which of two clashing inputs fails.
    for (const auto& o : operands)
        AddOperand(o, batch.inputs);
    if (plan.fromStdin)
        AddListed(std::cin, batch.inputs);
    if (batch.inputs.empty())
        throw UsageError("no input files (give them as operands, in @LIST files or with --from-stdin)");

    batch.outDir = fs::path(plan.outDir);
    std::error_code ec;
    // The error from creating the folder is not checked; whether the folder exists afterwards
    // decides.
    fs::create_directories(batch.outDir, ec);
    if (!fs::is_directory(batch.outDir, ec))
        throw Failure(plan.outDir + ": cannot create the output folder" + (ec ? ": " + ec.message() : std::string()));

    // Inputs that would write the same output are found before the run, so the one that fails is
    // always the later one, whatever the threads do. Names with {frame} are checked as they are
    // written.
    const size_t total = batch.inputs.size();
    batch.sizes.resize(total);
    batch.earlyFailure.resize(total);
    uint64_t totalBytes = 0;
    for (size_t i = 0; i < total; ++i) {
        // An unreadable size becomes 0, and such an input fails later in its own conversion.
        const auto size = fs::file_size(batch.inputs[i], ec);
        batch.sizes[i] = ec ? 0 : uint64_t(size);
        totalBytes += batch.sizes[i];
        // Names with {frame} depend on each file's image count, so they are claimed as they are
        // written in ConvertFrame.
        if (batch.name.usesFrame)
            continue;
        try {
            NameFields f = FieldsOf(batch.inputs[i], int64_t(i) + 1);
            f.frame = plan.load.index.value_or(0);
            std::string owner;
            const fs::path out = OutputPath(batch.outDir, Render(batch.name, f));
            // Claims are made in input order, so with "{stem}.webp" the inputs a/x.png and b/x.png
            // leave the failure on b/x.png, naming a/x.png as the owner.
            if (!batch.Claim(out, i, owner))
                batch.earlyFailure[i] = InputLabel(batch.inputs[i]) + ": its output " + out.string() +
                                        " is also the output of " + owner;
        } catch (const Failure& e) {
            // A rendered name that escapes the output folder fails only its own input.
            batch.earlyFailure[i] = InputLabel(batch.inputs[i]) + ": " + e.what();
        }
    }

    PrepareRun(plan);
    GlobalFlags().fileProgress = false;
    const int32_t cores = PXGlobalSettings().ProcessorCores();
    // Uses --jobs when positive, else the core count (at least 1), and never more workers than
    // inputs. Since total is at least 1, there is always a worker.
    const size_t workers = std::min<size_t>(size_t(plan.jobs > 0 ? plan.jobs : std::max(cores, 1)), total);
    // The progress line is drawn only when stderr is a terminal and --quiet is off.
    const bool showProgress = !GlobalFlags().quiet && PXIsTerminal(2);
    const auto start = std::chrono::steady_clock::now();

    // Each worker allocates and frees an image per file: mapped blocks keep the peak at the
    // images held, where the threads' heaps would grow with the number of files.
    PXMapLargeHeapBlocks(size_t(256) << 10);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t k = 0; k < workers; ++k)
        threads.emplace_back([&batch] { batch.Worker(); });
    {
        std::unique_lock<std::mutex> hold(batch.lock);
        // Starting one second back lets the first redraw pass the 100 ms limit at once.
        auto drawn = start - std::chrono::seconds(1);
        while (batch.done < total) {
            // The 250 ms timeout rechecks done even without a notification.
            batch.changed.wait_for(hold, std::chrono::milliseconds(250));
            const auto now = std::chrono::steady_clock::now();
            // A terminal redrawn for every small file would cost more than the files.
            if (!showProgress || now - drawn < std::chrono::milliseconds(100))
                continue;
            drawn = now;
            const double elapsed = std::chrono::duration<double>(now - start).count();
            const std::string line = ProgressLine(batch.done, total, batch.doneBytes, totalBytes, elapsed);
            // The lock is released while drawing so workers are not held up by terminal output.
            hold.unlock();
            SetStatusLine(line);
            hold.lock();
        }
    }
    for (auto& t : threads)
        t.join();
    if (showProgress)
        SetStatusLine(std::string());

    const size_t failures = batch.failed.size();
    // The summary goes to stderr; it is shown unless --quiet, and always when something failed.
    if (!GlobalFlags().quiet || failures) {
        std::string summary = std::to_string(batch.converted) + " written, " + std::to_string(batch.skipped) +
                              " skipped (output exists), " + std::to_string(failures) + " of " + std::to_string(total) +
                              " input" + (total == 1 ? "" : "s") + " failed";
        if (failures) {
            // Sorted so the listed names do not depend on thread timing. At most 20 are named and
            // the rest are counted.
            std::sort(batch.failed.begin(), batch.failed.end());
            summary += ":";
            for (size_t k = 0; k < failures && k < 20; ++k)
                summary += " " + InputLabel(batch.failed[k]);
            if (failures > 20)
                summary += " and " + std::to_string(failures - 20) + " more";
        }
        PrintError(summary);
    }
    // Only failed inputs make the exit status a failure; skipped outputs do not.
    return failures ? exitFailure : exitOk;
}

}  // namespace cli
