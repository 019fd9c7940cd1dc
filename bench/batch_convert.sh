#!/usr/bin/env bash
# Batch conversion: COUNT raw WIDTH x HEIGHT 16-bit gray files to PNG by
#   - one `rastrum convert ... --out-dir` process with -j JOBS,
#   - COUNT separate `rastrum convert IN OUT` processes, one after the other,
#   - ImageMagick's mogrify (one process for all files) and COUNT separate `convert` processes.
# The four run interleaved, RUNS rounds; the best wall time of each is kept with its CPU time
# (user + system), and the peak resident memory of the batch process, above that of the same run
# over tiny images, is set against the size of one decoded image. The outputs of the
# batch and of the single-file runs must be the same bytes, and ImageMagick's the same pixels.
#
#   bench/batch_convert.sh [BUILD_DIR] [COUNT] [RUNS] [JOBS]
#
# Needs ImageMagick (Debian package imagemagick; scripts/setup-deps installs it), GNU time
# (Debian package time) and numpy (python3-numpy) to make the files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
count="${2:-500}"
runs="${3:-3}"
jobs="${4:-2}"
width=640
height=480
rastrum="$build/tools/rastrum"
[ -x "$rastrum" ] || { echo "no $rastrum: build the rastrum target first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }
# ImageMagick's own programs, by their versioned names where Debian gives them.
convert=""
mogrify=""
for c in /usr/bin/convert-im6.q16 /usr/bin/convert; do [ -x "$c" ] && { convert=$c; break; }; done
for c in /usr/bin/mogrify-im6.q16 /usr/bin/mogrify; do [ -x "$c" ] && { mogrify=$c; break; }; done
[ -n "$convert" ] && [ -n "$mogrify" ] || { echo "ImageMagick not found (apt-get install imagemagick)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/rastrum-batch.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
# Smooth 16-bit frames with sensor-like noise in the low bits, each a little different.
/usr/bin/python3 - "$work/in" "$count" "$width" "$height" <<'EOF'
import os, sys
import numpy as np
folder, count, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(7)
y, x = np.mgrid[0:h, 0:w]
base = (20000 + 15000 * x / w + 10000 * y / h).astype(np.int64)
for i in range(count):
    frame = (base + i * 7 + rng.integers(0, 64, size=(h, w))) & 0xFFFF
    frame.astype('<u2').tofile(os.path.join(folder, 'f%04d.raw' % i))
EOF
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Runs a command under GNU time; prints "wall cpu maxrss_kib".
timed() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time"
}
batch() { "$rastrum" convert --quiet --raw ${width}x${height} --format 16g "$work/in" --out-dir "$work/batch" --out-type png -j "$jobs"; }
singles() {
  mkdir -p "$work/single"
  for f in "$work"/in/*.raw; do
    b=$(basename "$f" .raw)
    "$rastrum" convert --quiet --raw ${width}x${height} --format 16g "$f" "$work/single/$b.png"
  done
}
mog() {
  mkdir -p "$work/mogrify"
  "$mogrify" -path "$work/mogrify" -size ${width}x${height} -depth 16 -endian LSB -format png "gray:$work/in/*.raw"
}
imconvert() {
  mkdir -p "$work/im"
  for f in "$work"/in/*.raw; do
    b=$(basename "$f" .raw)
    "$convert" -size ${width}x${height} -depth 16 -endian LSB "gray:$f" "$work/im/$b.png"
  done
}
export -f singles mog imconvert
export rastrum width height work mogrify convert

declare -A best cpu mem
for round in $(seq "$runs"); do
  for task in batch singles mog imconvert; do
    rm -rf "$work/batch" "$work/single" "$work/mogrify" "$work/im"
    if [ "$task" = batch ]; then
      read -r w c m < <(timed "$rastrum" convert --quiet --raw ${width}x${height} --format 16g "$work/in" \
                                 --out-dir "$work/batch" --out-type png -j "$jobs")
    else
      read -r w c m < <(timed bash -c "$task")
    fi
    if [ -z "${best[$task]:-}" ] || awk -v a="$w" -v b="${best[$task]}" 'BEGIN { exit !(a < b) }'; then
      best[$task]=$w
      cpu[$task]=$c
    fi
    [ "$task" = batch ] && mem[$round]=$m
    echo "round $round: $task ${w}s wall, ${c}s cpu" >&2
  done
done

# The last round's outputs: batch and single-file runs wrote the same bytes, ImageMagick the same pixels.
batch
singles
mog
for f in "$work"/batch/*.png; do
  b=$(basename "$f")
  cmp -s "$f" "$work/single/$b" || { echo "batch and single-file outputs differ: $b" >&2; exit 1; }
done
[ "$(ls "$work/batch" | wc -l)" -eq "$count" ] || { echo "batch wrote $(ls "$work/batch" | wc -l) of $count files" >&2; exit 1; }
for b in f0000 f$(printf '%04d' $(( count - 1 ))); do
  "$rastrum" compare --quiet --native "$work/batch/$b.png" "$work/mogrify/$b.png" >/dev/null ||
    { echo "ImageMagick's $b.png holds other pixels" >&2; exit 1; }
done

# The footprint of the same batch run over tiny images (code, threads, compressor state): what
# the run holds beyond it is images.
mkdir -p "$work/tiny"
for i in $(seq 20); do head -c 512 /dev/zero > "$work/tiny/t$i.raw"; done
base=$(/usr/bin/time -f '%M' "$rastrum" convert --quiet --raw 16x16 --format 16g "$work/tiny" --out-dir "$work/tiny-out" \
         --out-type png -j "$jobs" 2>&1 >/dev/null | tail -1)
peak=0
for r in "${!mem[@]}"; do [ "${mem[$r]}" -gt "$peak" ] && peak=${mem[$r]}; done
image_kib=$(( width * height * 2 / 1024 ))
sizes() { du -sk "$1" | cut -f1; }

echo "== $count raw ${width} x ${height} 16-bit gray files to PNG, best of $runs interleaved rounds"
echo "load average before: $load_before"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %9s %9s %12s\n' "run" "wall s" "cpu s" "wall ratio"
row() { awk -v t="$1" -v w="$2" -v c="$3" -v ref="${best[batch]}" 'BEGIN { printf "%-34s %9.2f %9.2f %11.2fx\n", t, w, c, w / ref }'; }
row "rastrum convert --out-dir -j $jobs" "${best[batch]}" "${cpu[batch]}"
row "$count rastrum convert processes" "${best[singles]}" "${cpu[singles]}"
row "ImageMagick mogrify" "${best[mog]}" "${cpu[mog]}"
row "$count ImageMagick convert processes" "${best[imconvert]}" "${cpu[imconvert]}"
echo "output sizes: rastrum $(sizes "$work/batch") KiB, ImageMagick $(sizes "$work/mogrify") KiB"
awk -v p="$peak" -v b="$base" -v i="$image_kib" -v j="$jobs" 'BEGIN {
  printf "peak memory of the -j %d run: %d KiB; the same run over 16 x 16 images: %d KiB; above it: %d KiB = %.2f images of %d KiB\n",
         j, p, b, p - b, (p - b) / i, i }'
