#!/usr/bin/env bash
# The TIFF reader against libtiff's TIFFReadEncodedStrip loop, in one run on the same in-memory
# files written by libtiff (bench/tiff/bench_tiff.cpp), and the TIFF writer against libtiff's
# TIFFWriteEncodedStrip loop (bench/tiff/bench_tiffwrite.cpp): prints the median CPU time of each side
# over RUNS repetitions, the ratio ours / libtiff and the load average.
#
#   bench/tiff_peers.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
bench="$build/bench/rastrum_bench_tiff"
[ -x "$bench" ] || { echo "no $bench: configure with -DRASTRUM_BUILD_BENCH=ON (libtiff-dev installed) and build rastrum_bench_tiff" >&2; exit 1; }
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json > /dev/null
python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
med = {b["run_name"]: b["cpu_time"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
print("load average:", open("/proc/loadavg").read().split()[:3])
for name in ["LZW", "Deflate", "PackBits", "G3", "G3_2D", "G4"]:
    ours = med.get(f"BM_TiffDecode_{name}_Ours/process_time")
    peer = med.get(f"BM_TiffDecode_{name}_Libtiff/process_time")
    if ours is None or peer is None:
        continue
    limit = 1.2 if name.startswith("G") else 1.1
    print(f"{name:9s} ours {ours:8.1f} ms  libtiff {peer:8.1f} ms  ratio {ours / peer:5.2f}  (target {limit})")
size = {b["run_name"]: b.get("bytes") for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
print("writing (TIFFWriteEncodedStrip loop):")
for name in ["LZW", "Deflate", "PackBits", "G4"]:
    key = f"BM_TiffEncode_{name}_%s/process_time"
    ours, peer = med.get(key % "Ours"), med.get(key % "Libtiff")
    if ours is None or peer is None:
        continue
    limit = 1.3 if name == "G4" else 1.2
    so, sp = size.get(key % "Ours"), size.get(key % "Libtiff")
    sizes = f"  size {so / sp:5.3f} of libtiff's" if so and sp else ""
    print(f"{name:9s} ours {ours:8.1f} ms  libtiff {peer:8.1f} ms  ratio {ours / peer:5.2f}  (target {limit}){sizes}")
PY
