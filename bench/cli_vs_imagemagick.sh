#!/usr/bin/env bash
# Whole-process times of the rastrum tool against ImageMagick's convert, measured in one run on
# the same files: raw -> PPM and PPM -> raw of an 8192 x 8192 RGB image, and start-up
# (`--version` against `convert -version`). Prints the best of several runs and the ratios, and
# checks that both tools wrote the same bytes.
#
#   bench/cli_vs_imagemagick.sh [BUILD_DIR] [SIZE] [RUNS]
#
# Needs ImageMagick (Debian package imagemagick; scripts/setup-deps installs it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
size="${2:-8192}"
runs="${3:-3}"
rastrum="$build/tools/rastrum"
[ -x "$rastrum" ] || { echo "no $rastrum: build the rastrum target first" >&2; exit 1; }

im=""
for candidate in magick convert-im6.q16 /usr/bin/convert; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -version 2>/dev/null | grep -q ImageMagick; then
    im="$(command -v "$candidate")"
    break
  fi
done
[ -n "$im" ] || { echo "ImageMagick not found (apt-get install imagemagick)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/rastrum-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Best wall time of `runs` runs of a command, in seconds.
best() {
  local bestTime="" t0 t1 dt
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    dt=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$bestTime" ] || awk -v d="$dt" -v b="$bestTime" 'BEGIN { exit !(d < b) }'; then bestTime=$dt; fi
  done
  echo "$bestTime"
}

# Many starts in a row, so that one start's time is measurable.
starts() {
  local n=50 i
  for i in $(seq $n); do "$@" >/dev/null; done
}

echo "== input: ${size} x ${size} RGB ($(( size * size * 3 / 1048576 )) MiB), best of $runs runs"
head -c $(( size * size * 3 )) /dev/urandom > "$work/in.raw"

r1=$(best "$rastrum" convert --quiet --raw "${size}x${size}" --format 24rgb "$work/in.raw" "$work/r.ppm")
m1=$(best "$im" -size "${size}x${size}" -depth 8 "rgb:$work/in.raw" "$work/m.ppm")
r2=$(best "$rastrum" convert --quiet "$work/r.ppm" --out-raw "$work/r.raw")
m2=$(best "$im" "$work/m.ppm" -depth 8 "rgb:$work/m.raw")
r3=$(best starts "$rastrum" --version)
m3=$(best starts "$im" -version)

# Same pixels both ways: the PPM data (after the header) and the raw files.
cmp -s "$work/r.raw" "$work/in.raw" || { echo "rastrum: raw -> PPM -> raw changed the pixels" >&2; exit 1; }
cmp -s "$work/m.raw" "$work/in.raw" || echo "note: ImageMagick's round trip differs from the input"
cmp -s <(tail -c $(( size * size * 3 )) "$work/r.ppm") <(tail -c $(( size * size * 3 )) "$work/m.ppm") ||
  { echo "the two PPM files hold different pixels" >&2; exit 1; }

printf '%-28s %12s %12s %8s\n' "task" "rastrum s" "ImageMagick s" "ratio"
row() { awk -v t="$1" -v r="$2" -v m="$3" 'BEGIN { printf "%-28s %12.3f %12.3f %7.1fx\n", t, r, m, m / r }'; }
row "raw -> PPM" "$r1" "$m1"
row "PPM -> raw" "$r2" "$m2"
row "50 x --version" "$r3" "$m3"
