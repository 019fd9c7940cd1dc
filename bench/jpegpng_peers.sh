#!/usr/bin/env bash
# The JPEG and PNG bridges in one run: our codec paths against minimal direct libjpeg / libpng
# programs (all inside rastrum_bench, same data, same process), and the same JPEG decoded by
# Pillow and djpeg when they are installed (Debian: python3-pil, libjpeg-turbo-progs).
# Usage: bench/jpegpng_peers.sh [build-dir]   (the build needs -DRASTRUM_BUILD_BENCH=ON)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bench/rastrum_bench"
[ -x "$bin" ] || { echo "no $bin: build with -DRASTRUM_BUILD_BENCH=ON"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

RASTRUM_BENCH_OUT="$work" "$bin" --benchmark_filter='Jpeg|Png' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/result.json"

# Debian's interpreter, where python3-pil installs Pillow.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
"$py" - "$work" <<'PY'
import json, os, subprocess, sys, time
work = sys.argv[1]
# CPU time: the machine may be shared, wall time would mostly measure the neighbours.
res = {b["run_name"]: b["cpu_time"] for b in json.load(open(os.path.join(work, "result.json")))["benchmarks"]
       if b.get("aggregate_name") == "median"}
def r(a, b):
    return res[a] / res[b]
print("median CPU times (ms):")
for k, v in sorted(res.items()):
    print(f"  {k:40s} {v:9.1f}")
print("ratios (ours / direct, target <= 1.10):")
print(f"  JPEG decode            {r('BM_JpegDecode_Ours', 'BM_JpegDecode_Direct'):.3f}")
print(f"  JPEG encode q80        {r('BM_JpegEncode_Ours', 'BM_JpegEncode_Direct'):.3f}")
print(f"  PNG decode             {r('BM_PngDecode_Ours', 'BM_PngDecode_Direct'):.3f}")
for args in ("6/0", "6/5"):
    print(f"  PNG encode {args:11s} {r('BM_PngEncode_Ours/' + args + '/1/real_time', 'BM_PngEncode_Direct/' + args):.3f}")
print(f"DCT-scaled 1/8 decode speed-up (target >= 4): ours {r('BM_JpegDecode_Ours', 'BM_JpegDecodeEighth_Ours'):.2f}, "
      f"direct libjpeg {r('BM_JpegDecode_Direct', 'BM_JpegDecodeEighth_Direct'):.2f}")
print(f"  JPEG decode at 1/8     {r('BM_JpegDecodeEighth_Ours', 'BM_JpegDecodeEighth_Direct'):.3f} (ours / direct)")

jpeg = os.path.join(work, "photo.jpg")
def best(fn, n=5):
    t = []
    for _ in range(n):
        s = time.perf_counter(); fn(); t.append(time.perf_counter() - s)
    return min(t) * 1000
try:
    from PIL import Image
    def pil():
        with Image.open(jpeg) as im:
            im.load()
    ms = best(pil)
    print(f"Pillow decode {ms:.1f} ms: direct libjpeg is {ms / res['BM_JpegDecode_Direct']:.2f}x faster, "
          f"ours {ms / res['BM_JpegDecode_Ours']:.2f}x faster")
except ImportError:
    print("Pillow not installed (python3-pil): skipped")
if subprocess.call(["sh", "-c", "command -v djpeg >/dev/null"]) == 0:
    ms = best(lambda: subprocess.run(["djpeg", "-bmp", "-outfile", os.devnull, jpeg], check=True))
    print(f"djpeg (whole process, BMP out) {ms:.1f} ms")
PY
