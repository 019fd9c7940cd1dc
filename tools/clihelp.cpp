// The manual page of the command-line tool. The formats and writer options it lists are those of
// the format registry of this build.
#include "cli.h"
#include "io/pxformatreg.h"

namespace cli {

namespace {
// Builds the lines of "FORMATS OF THIS BUILD": one line per registered format, with its full name,
// its extensions in lower case and whether it reads, writes or both. Each line is indented by
// seven spaces to match the manual text it is spliced into.
std::string FormatList()
{
    std::string out;
    for (const auto& e : PXRegisteredFormats()) {
        // Raw data is left out because HelpText adds its own "Raw Bitmap" line after this list.
        if (e.FileType == pxftRAW)
            continue;
        std::string exts;
        // Extensions are joined with ", " placed before each one after the first, so a format with
        // one extension gets no separator.
        for (int32_t i = 0, n = ExtensionCount(e.FileType); i < n; ++i)
            exts += (exts.empty() ? "" : ", ") + Lower(ExtensionByIndex(e.FileType, i));
        // The label comes from which functions the entry has: both give "read, write", a read
        // function alone gives "read", and any other entry gives "write".
        out += "       " + e.FullName + " (" + exts + "): " +
               (e.ReadFunction && e.WriteFunction ? "read, write" : e.ReadFunction ? "read" : "write") + "\n";
    }
    // A build whose registry holds only raw data still gets a line under the heading.
    return out.empty() ? "       (raw data only)\n" : out;
}
}  // namespace

// Builds the manual page anew on each call from three raw string literals joined with
// WriterOptionsHelp() and FormatList(), so the writer options and format list follow the registry
// of this build. RunDump and RunGuess print it to standard output for -h or --help.
std::string HelpText()
{
    // Each literal ends at the first )" sequence, so a line of the page must never contain those
    // two characters together. Text is indented by seven spaces, the same depth as the spliced
    // FormatList lines. The dump section restates LayoutOf and SampleRow: 1 = white, ink as 255
    // minus the byte, alpha times 257, px32RGB as RGB_ALPHA. The guess section states the --top
    // default of 5. A change to that code needs the matching change here.
    return R"(NAME
       rastrum - inspect, convert and dump raw pixel data and image files

SYNOPSIS
       rastrum info [--json] [LOAD OPTIONS] FILE...
       rastrum convert [LOAD OPTIONS] [--to FORMAT] [OUTPUT OPTIONS] IN OUT
       rastrum convert [LOAD OPTIONS] [--to FORMAT] [OUTPUT OPTIONS] [BATCH OPTIONS]
               IN... --out-dir DIR (--out-type TYPE | --name TEMPLATE)
       rastrum compare [LOAD OPTIONS] [--json] [--diff OUT] A B
       rastrum dump [LOAD OPTIONS] [--to FORMAT] FILE
       rastrum stats [LOAD OPTIONS] [--json] [--histogram OUT.csv|OUT.png] FILE
       rastrum guess [--json] [--top N] FILE
       rastrum formats [--json]
       rastrum --help | --version

DESCRIPTION
       Files are recognised by their content (the extension decides only when the content is
       not recognised). Headerless pixel data is read with --raw and an explicit layout. A file
       name of - means standard input (IN, FILE) or standard output (OUT). Options may stand
       before or after the file names; -- ends the options.

COMMANDS
       info   Prints, for each file, the detected format, its description, width, height, bits
              per sample, samples per pixel, the pixel format it loads as (and, with its own
              pixel format kept, native_pixel_format), whether it has alpha, palette size,
              resolution, image count and the format's own parameters (params.*). With --json
              each file gives one JSON object on one line. A file that fails is reported on
              standard error and the others are still shown.

       convert
              Loads IN, converts it to the pixel format of --to when given, and saves OUT in the
              format its extension names (or --out-type), or as raw data with --out-raw. A save
              goes to a temporary file that replaces OUT only once it is complete: a failure
              leaves an existing OUT untouched. Grey images stay grey where the output format
              has grey; when OUT cannot hold everything the image holds (16-bit or
              floating-point samples, alpha, colours beyond a palette, CMYK), one warning line
              on standard error says what was reduced, and the exit status is still 0.

              With --out-dir, every IN is converted into the folder DIR (created when missing),
              named by --name TEMPLATE or, with --out-type TYPE alone, {stem}.TYPE. An IN that is
              a folder stands for the files in it (not its sub-folders, not hidden files), @LIST
              for the names in the file LIST, one per line, and --from-stdin reads more names
              from standard input the same way (write ./@name for a file whose name starts with
              @). Outputs that exist are skipped unless --overwrite is given. The files are
              shared among worker threads (-j), each holding one image at a time. On a terminal
              a progress line shows the files done, the bytes read and the time left; each file
              that fails gets one line on standard error, and a summary line ends the run. The
              exit status is 1 when any input failed.

       compare
              Loads A and B and prints whether they hold the same pixels (identical), their
              sizes and pixel formats, and, for images of one size, per channel the largest
              and the mean absolute difference, the PSNR in dB over all channels (inf, or null
              in JSON, for identical images), the number of pixels that differ in any channel
              and their bounding box. Samples are compared as dump writes them (use --native
              to compare 16-bit files at their full depth); images stored differently are
              brought to the richer form first: gray repeated into RGB, CMYK beside another
              model turned into RGB, 8 bits scaled to 16 (x 257), a missing alpha fully opaque. --diff OUT writes the absolute difference per channel as an image
              (gray for gray and CMYK images, RGB otherwise, 16 bits for 16-bit images; an
              alpha difference raises every channel to at least it). --json prints one JSON
              object. Exit status: 0 identical, 1 different (also in size), 2 an error.

       stats  Loads FILE and prints, per channel, the minimum, maximum, mean, standard
              deviation, the count of samples at 0 (at_zero) and at the channel's largest value
              (at_max, clipping), in the bitmap's own sample values: 0..65535 for 16-bit pixels
              (use --native to keep a file's 16 bits), 0..1 for px1g, the ink for pxCMYK, the
              index for px8p; an alpha channel is the last channel. --json prints one JSON
              object. --histogram writes the histograms as CSV (a value column, then one column
              per channel) or as a PNG of one band per channel.

       dump   Loads FILE and writes its decoded pixels to standard output as a binary PAM (P7),
              one sample per channel, most significant byte first:
                  px1g      BLACKANDWHITE, MAXVAL 1 (1 = white)
                  px8g      GRAYSCALE 255
                  px16g     GRAYSCALE 65535
                  px32f     GRAYSCALE 65535 holding trunc(min(max(v, 0), 1) x 65535)
                  px8p      RGB 255, the palette colours
                  px24RGB   RGB 255
                  pxRGB48   RGB 65535
                  pxCMYK    CMYK 255 holding the ink (255 minus the stored byte)
                  pxCIELab  RGB 255 through the Lab to RGB conversion
                  px32RGB   RGB_ALPHA 255 (the fourth byte is the alpha)
              A bitmap with an alpha channel adds it as the last sample: GRAYSCALE_ALPHA,
              RGB_ALPHA or CMYK_ALPHA. One MAXVAL serves all samples, so px1g with alpha is
              GRAYSCALE_ALPHA 255 with white 255, and the alpha of 65535 formats is multiplied
              by 257.

       guess  Ranks the layouts that headerless pixel data in FILE may have (width, height,
              pixel format, header, row padding), from the file's size, the size or format its
              name states ("1920x1080", "_640_480_", "16bit", "rgb") and the data itself (the
              row length at which neighbouring rows are most alike, the sample size whose high
              bytes vary smoothly, a header unlike the rest). Each candidate comes with a
              confidence, the evidence and the load options that read it; --top N shows N
              candidates (default 5); --json prints one JSON object.

       formats
              Lists the formats of this build: id, r (read) and w (write), name, extensions.

LOAD OPTIONS
       --raw WIDTHxHEIGHT
              Read IN as headerless pixel data of this size (needs --format).
       --format 1g|8g|16g|32f|8p|24rgb|cmyk|48rgb
              Pixel format of raw data (also accepted: px1g, px24RGB, ...). Samples are as the
              bitmap stores them: 16-bit and float little-endian, 1g packed from the most
              significant bit with 1 = white, cmyk inverted (255 = no ink), 8p palette indexes.
       --header BYTES
              Bytes to skip before the raw pixel data (default 0).
       --align BITS
              Alignment of every raw row in bits, a multiple of 8 (default 8: rows packed to
              whole bytes; 32 pads rows to 4 bytes).
       --order rgb|bgr
              Sample order of 24rgb and 48rgb data (default rgb). With rgb a 24rgb pixel is red,
              green, blue in the file, a 48rgb pixel blue, green, red; bgr the reverse.
       --planar
              Raw 24rgb, cmyk and 48rgb data hold one plane per channel.
       --data binary|decimal|hex
              Raw data as bytes (default), decimal text or hexadecimal text (one value per
              sample, any other characters separate values; 1g: one value per pixel).
       --layout FILE
              Read IN as raw data of the layout stored in FILE (a .layout file as the program
              writes it: "key = value" lines width, height, format, header, align, order,
              planes, data). Options after it change single fields. Without --raw or --layout, a
              file whose content is not recognised is read with the layout of NAME.layout (or
              the name with its extension replaced by .layout) when one lies beside it.
       --index N
              Image (page, frame) to load from a multi-image file, from 0. A GIF frame is shown
              as a player shows it: frames 0 to N composed with their disposal and
              transparency on the logical screen.
       --single-frame
              Load the GIF frame chosen by --index alone, at its own size, without composing
              the frames before it.
       --auto-orient
              Turn JPEG and TIFF images upright by their EXIF or TIFF orientation; the saved
              orientation then says 1 (upright).
       --alpha
              Keep the alpha channel of 32-bit BMP files (without it their fourth byte is
              ignored, as most BMP writers leave it undefined). A BMP written from such an
              image keeps it too.
       --native
              Keep the file's own pixel format (palette, 16-bit gray, 48-bit RGB...) instead of
              the 24-bit RGB or 1-bit image loaded by default (convert and dump).

RAW LAYOUTS (camera sensors and video; binary data only)
       --endian little|big
              Byte order of 16-bit and float samples (default little).
       --bits N[:low|:high]
              N significant bits (8 to 16) of every 16-bit sample, in the low (default) or high
              bits of the word; 16g and 48rgb samples are widened to 16 bits by repeating their
              top bits (v << (16 - N) | v >> (2N - 16)); writing keeps the top N bits.
       --packing plain|mipi
              Samples of --bits 10, 12 or 14 packed without gaps; a row of n samples takes
              ceil(n x N / 8) bytes. plain: one bit stream, most significant bit first:
                  10 bits a b c d:  a9..a2 | a1 a0 b9..b4 | b3..b0 c9..c6 | c5..c0 d9 d8 | d7..d0
              mipi (MIPI CSI-2): the top 8 bits of each sample of a group, one byte each, then
              the group's low bits, first sample in the least significant bits:
                  RAW10: a9..a2 | b9..b2 | c9..c2 | d9..d2 | d1d0 c1c0 b1b0 a1a0
                  RAW12: a11..a4 | b11..b4 | b3..b0 a3..a0
                  RAW14: a13..a6 | b13..b6 | c13..c6 | d13..d6 | b1b0 a5..a0 | c3..c0 b5..b2 | d5..d0 c5c4
              A row ending inside a group: its high bytes, then the bytes its low bits need.
       --stride BYTES
              Bytes from one row to the next (instead of --align); planar data and YUV planes:
              every plane row, the chroma rows of i420 and yv12 half of it.
       --frame N, --frame-stride BYTES
              Read frame N (from 0), which starts after the header at N x the frame's size, or
              N x --frame-stride. info's image_count is the number of whole frames the file holds.
       --bayer rggb|bggr|grbg|gbrg
              A colour filter mosaic (the colours of the top-left 2 x 2 block, row by row) of 8-bit
              samples, or of --bits/--packing samples, demosaicked into 24rgb, or 48rgb when
              --bits is above 8 (--format may choose either; 48rgb mosaics default to 16 bits).
       --demosaic edge|bilinear
              Edge-aware (Malvar-He-Cutler gradient-corrected 5 x 5 filters, the default) or
              bilinear (averages of the 2 or 4 nearest samples of a colour). Edges are mirrored.
       --black N, --gains R,G,B
              Black level (in the file's sample units) and white-balance gains of a mosaic:
              v' = (v - black) x gain x max / (max - black), rounded and clamped.
       --yuv i420|yv12|444|nv12|nv21|yuyv|uyvy|p010
              A YUV frame read into 24rgb (48rgb with --bits above 8): planes Y, U, V (i420),
              Y, V, U (yv12), full-size Y, U, V (444), Y then U V pairs (nv12) or V U pairs
              (nv21), rows of Y0 U Y1 V (yuyv) or U Y0 V Y1 (uyvy); 4:2:0 chroma is
              ceil(W/2) x ceil(H/2) and covers its 2 x 2 block. p010 is nv12 with --bits 10:high.
       --matrix bt601|bt709, --range limited|full
              The conversion, for N-bit samples and M-bit output (Kr, Kb: 0.299, 0.114 for
              bt601, 0.2126, 0.0722 for bt709; Kg = 1 - Kr - Kb):
                  limited: Y0 = 16 x 2^(N-8), Ys = 219 x 2^(N-8), Cs = 224 x 2^(N-8)
                  full:    Y0 = 0, Ys = Cs = 2^N - 1;   C0 = 2^(N-1)
                  y = (Y - Y0) / Ys,  u = (Cb - C0) / Cs,  v = (Cr - C0) / Cs
                  R = y + 2(1 - Kr) v
                  G = y - 2 Kb (1 - Kb) / Kg u - 2 Kr (1 - Kr) / Kg v
                  B = y + 2(1 - Kb) u
              each times 2^M - 1, rounded and clamped; coefficients are fixed point in 1/65536
              (1/2^24 when writing).
              Writing inverts it: Y = Y0 + Ys (Kr R + Kg G + Kb B), Cb = C0 + Cs (B - Y) /
              (2(1 - Kb)), Cr = C0 + Cs (R - Y) / (2(1 - Kr)), a block's chroma the rounded
              mean of its pixels'.
       --out-endian, --out-bits, --out-packing, --out-stride, --out-bayer, --out-yuv,
       --out-matrix, --out-range, --out-black, --out-gains
              The same layouts for --out-raw: a file read with a layout and written with the
              same one comes back byte for byte (the YUV and mosaic samples included).

CONVERSION
       --to 1g|8p|8g|16g|24rgb|32f|cmyk|48rgb|lab|32rgb
              Convert the loaded image to this pixel format before saving or dumping.

OUTPUT OPTIONS (convert)
       --out-type TYPE
              Output format by extension name (png, bmp, ppm...), whatever OUT is called;
              needed when OUT is -.
       --out-raw
              Write headerless raw data; width, height and pixel format are the image's.
       --out-align BITS, --out-order rgb|bgr, --out-planar, --out-data binary|decimal|hex
              Layout of the raw output, as for reading (defaults 8, rgb, interleaved, binary;
              never taken from the input).
       --force
              Replace OUT even when it is read-only (its permissions are kept). Without it a
              read-only OUT is refused. A symbolic link OUT is written through to its target.
       PNG files are written with libpng's adaptive filters (the best of the five per row) at
       deflate level 6 unless --png-filter or --compression says otherwise.
       Writer options apply only to the output formats named after them; given for another
       format they are an error:
)" + WriterOptionsHelp() +
           R"(
BATCH OPTIONS (convert)
       --out-dir DIR
              Convert every input into DIR; with it convert takes any number of inputs.
       --name TEMPLATE
              Output names in DIR. Fields: {stem} the input's name without its extension,
              {name} the input's name, {ext} its extension without the dot, {frame} the image
              (page, frame) number from 0, {n} the input's position in the list from 1; {frame}
              and {n} take a width padded with zeros, {frame:3} giving 007. {{ and }} are
              braces. With {frame} every image of a multi-image file is written (only the one
              of --index when given), otherwise the image of --index. A name may hold folders
              (created as needed) but never leave DIR: names with .. or a leading / fail. The
              output format is --out-type, or the extension of the name. Two inputs that would
              write the same output: the later one fails.
       --from-stdin
              Read input names from standard input, one per line.
       --overwrite
              Replace outputs that exist (without it they are skipped and counted).
       -j N, --jobs N
              Worker threads (default: the number of processor cores).

GENERAL OPTIONS
       -q, --quiet
              No progress display. Progress is shown on standard error only while it is a
              terminal.
       -h, --help
              This page.
       --version
              Version of the tool.

FORMATS OF THIS BUILD
)" + FormatList() +
           R"(       Raw Bitmap: read with --raw, write with --out-raw.

EXIT STATUS
       0      Success.
       1      A file could not be read, recognised, converted or written (one line on standard
              error names the file and the reason); for info and batch conversion, at least one
              file failed; for compare, the images differ (an error gives 2).
       2      Bad command line: unknown option, bad value, wrong number of files, options that
              do not apply.

EXAMPLES
       rastrum info --json photo.png scan.tif
       rastrum convert --raw 640x480 --format 16g --header 512 sensor.bin sensor.png
       rastrum convert --raw 1920x1080 --format 24rgb --order bgr --align 32 fb.raw fb.bmp
       rastrum convert --raw 4096x3072 --bayer rggb --bits 10 --packing mipi sensor.raw sensor.png
       rastrum convert --raw 1920x1080 --yuv nv12 --matrix bt709 --frame 30 video.yuv f30.png
       rastrum convert photo.png --to 8g --out-raw --out-data decimal gray.txt
       rastrum guess sensor.bin
       rastrum convert --layout sensor.layout sensor.bin sensor.png
       rastrum dump --native image.png | other-tool
       rastrum convert --raw 640x480 --format 16g frames/ --out-dir png --out-type png -j 4
       find . -name '*.tif' | rastrum convert --from-stdin --out-dir out --name '{stem}_{frame:3}.png'
       rastrum compare --json expected.png actual.png --diff delta.png
       cat frame.raw | rastrum convert --raw 320x240 --format 8g - --out-type ppm - > frame.ppm
)";
}

}  // namespace cli
