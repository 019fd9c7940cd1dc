#!/usr/bin/env bash
# Raw pixel I/O and the bitmap container measured in one run against their floors and peers:
#   - the bitmap kernels of bench_bitmap.cpp against memset, memcpy and a fresh huge-page memset;
#   - raw loads and saves of a 8192 x 8192 RGB file (bench_raw.cpp) against a plain read into and
#     a write from a huge-page block, and against ImageMagick reading the same BGR file;
#   - 8-bit RGB decimal text of 2048 x 2048 pixels against netpbm's pamtopnm reading a plain P3
#     file whose body is the very same text.
# Prints medians of RUNS repetitions (wall and CPU time) and the ratios.
#
#   bench/raw_peers.sh [BUILD_DIR] [RUNS]
#
# Installs its peers (Debian packages imagemagick and netpbm) when they are missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-3}"
bench="$build/bench/rastrum_bench"
[ -x "$bench" ] || { echo "no $bench: configure with -DRASTRUM_BUILD_BENCH=ON and build rastrum_bench" >&2; exit 1; }

need=()
command -v convert-im6.q16 >/dev/null 2>&1 || command -v magick >/dev/null 2>&1 || need+=(imagemagick)
command -v pamtopnm >/dev/null 2>&1 || need+=(netpbm)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
# ImageMagick's own binary, not whatever else answers to "convert" on the PATH.
im="$(command -v magick || command -v convert-im6.q16)"

work="$(mktemp -d "${TMPDIR:-/tmp}/rastrum-rawbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "== rastrum_bench (median of $runs)"
RASTRUM_BENCH_DIR="$work" RASTRUM_BENCH_KEEP=1 "$bench" \
  --benchmark_filter='BM_Floor_|BM_Bitmap_|BM_RawFloor_|BM_Raw_' \
  --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/bench.json" >/dev/null

# Best wall time of `runs` runs of a command, in milliseconds.
best() {
  local bestTime="" t0 t1 dt
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    dt=$(( (t1 - t0) / 1000000 ))
    if [ -z "$bestTime" ] || [ "$dt" -lt "$bestTime" ]; then bestTime=$dt; fi
  done
  echo "$bestTime"
}

echo "== peers (best of $runs)"
imMs=$(best "$im" -size 8192x8192 -depth 8 "bgr:$work/raw-8192.bgr" null:)
{ printf 'P3\n2048 2048\n255\n'; cat "$work/raw-2048-decimal.txt"; } > "$work/plain.ppm"
pnmMs=$(best sh -c "pamtopnm < '$work/plain.ppm'")

python3 - "$work/bench.json" "$imMs" "$pnmMs" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
im_ms, pnm_ms = float(sys.argv[2]), float(sys.argv[3])
med = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].replace("/real_time", "")
    scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b.get("time_unit", "ms")]
    med[name] = (b["real_time"] * scale, b["cpu_time"] * scale)

def row(name, floor, limit, note=""):
    if name not in med or floor not in med:
        print(f"{name:42s} missing")
        return
    (w, c), (fw, fc) = med[name], med[floor]
    print(f"{name:42s} {w:8.1f} ms wall {c:8.1f} ms cpu   vs {floor}: x{w / fw:4.2f} wall, x{c / fc:4.2f} cpu"
          f"  (target <= {limit}){note}")

print("-- bitmap, pxMemory (0) and pxFile (1)")
row("BM_Bitmap_Fill/0", "BM_Floor_Memset", 1.5)
row("BM_Bitmap_Assign/0", "BM_Floor_Memcpy", 1.5)
row("BM_Bitmap_ScanlineCopy/0", "BM_Floor_Memcpy", "-")
row("BM_Bitmap_AllocateFill/0", "BM_Floor_FreshHugePageMemset", 1.5)
for k in ("Fill", "Assign", "ScanlineCopy", "AllocateFill"):
    row(f"BM_Bitmap_{k}/1", f"BM_Bitmap_{k}/0", 3.0, "  (file at >= 1/3 of memory throughput)")
print("-- raw 8192 x 8192 px24RGB, allocation included; loads against a plain read of the same file")
for v in range(4):
    row(f"BM_Raw_Load/variant:{v}", f"BM_RawFloor_ReadIntoFreshHugePages/variant:{v}", 1.3)
for v, lim in ((0, 1.5), (1, 2.5), (2, 2.5), (3, 2.5)):
    row(f"BM_Raw_Save/variant:{v}", "BM_RawFloor_WriteFromHugePages", lim)
print("   variants: 0 interleaved BGR, 1 interleaved RGB, 2 planar BGR, 3 planar RGB")
load = med.get("BM_Raw_Load/variant:0", (float("nan"),))[0]
print(f"ImageMagick bgr: -> null:                 {im_ms:8.1f} ms wall   rastrum load is x{im_ms / load:5.1f} faster (target >= 5)")
text = med.get("BM_Raw_LoadDecimalText", (float("nan"),))[0]
print(f"netpbm pamtopnm, plain P3 2048 x 2048     {pnm_ms:8.1f} ms wall   rastrum decimal text {text:.1f} ms: x{pnm_ms / text:4.2f} (target >= 1)")
EOF
