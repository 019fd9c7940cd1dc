#!/bin/bash
# One share of a list of images, converted by each task of a Slurm job array:
#
#   sbatch --array=0-49 --cpus-per-task=4 scripts/convert-array.sbatch LIST OUTDIR [CONVERT OPTIONS...]
#
# LIST holds one input name per line; task k of n takes lines k+1, k+1+n, k+1+2n... (so a sorted
# list spreads large and small files over all tasks). The share goes to `rastrum convert
# --from-stdin --out-dir OUTDIR` with one worker thread per CPU of the task. Outputs that exist
# are skipped, so the same command submitted again only does what is missing. RASTRUM names the
# tool when it is not on PATH.
#SBATCH --job-name=rastrum-convert
#SBATCH --output=rastrum-convert-%A_%a.log
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: sbatch --array=0-N $0 LIST OUTDIR [CONVERT OPTIONS...]" >&2; exit 2; }
list=$1
out=$2
shift 2
tasks=${SLURM_ARRAY_TASK_COUNT:?not a job array task (submit with sbatch --array=...)}
task=$(( SLURM_ARRAY_TASK_ID - ${SLURM_ARRAY_TASK_MIN:-0} ))
share=$(awk -v n="$tasks" -v k="$task" 'NF && (NR - 1) % n == k' "$list")
[ -n "$share" ] || exit 0  # more tasks than files
printf '%s\n' "$share" |
  "${RASTRUM:-rastrum}" convert --quiet --from-stdin --out-dir "$out" -j "${SLURM_CPUS_PER_TASK:-1}" "$@"
