#!/usr/bin/python3
"""Lanczos3 resampling beside the peers, in one run: our _ResampleEx (one and two bands, from
rastrum_bench), Pillow's resize(..., LANCZOS) and libvips' `vips resize --kernel lanczos3 --gap 0`
with two threads, on 4096 x 4096 -> 1920 x 1080 and 1024 x 1024 -> 4096 x 4096 RGB images.

Usage: bench/peer_resize.py [path/to/rastrum_bench]   (needs python3-pil and libvips-tools)

Prints wall and CPU milliseconds of each and the ratios. The machine may be shared: CPU time is
the steadier figure for single-threaded work, wall time the one that shows the bands' gain.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image

CASES = [(4096, 1920, 1080), (1024, 4096, 4096)]
REPEAT = 5


def best(fn):
    walls, cpus = [], []
    for _ in range(REPEAT):
        c0, w0 = time.process_time(), time.perf_counter()
        fn()
        walls.append(time.perf_counter() - w0)
        cpus.append(time.process_time() - c0)
    return min(walls) * 1000, min(cpus) * 1000


def ours(bench):
    out = subprocess.run([bench, "--benchmark_filter=BM_ResampleLanczos3", "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "min" and b.get("aggregate_name") != "mean":
            continue
        args = b["run_name"].split("/")[1:5]
        key = (int(args[0]), int(args[1]), int(args[2]), int(args[3]))
        if b["aggregate_name"] == "mean" or key not in result:
            result[key] = (b["real_time"], b["cpu_time"])
    return result


def vips_ms(src_path, side, dw, dh, tmp):
    dst = os.path.join(tmp, "out.v")
    env = dict(os.environ, VIPS_CONCURRENCY="2")
    cmd = ["vips", "resize", src_path, dst, str(dw / side), "--vscale", str(dh / side),
           "--kernel", "lanczos3", "--gap", "0"]
    return best(lambda: subprocess.run(cmd, check=True, env=env))[0]


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "rastrum_bench")
    mine = ours(bench)
    with tempfile.TemporaryDirectory() as tmp:
        for side, dw, dh in CASES:
            img = Image.effect_noise((side, side), 64).convert("RGB")
            pil_wall, pil_cpu = best(lambda: img.resize((dw, dh), Image.LANCZOS))
            src_path = os.path.join(tmp, "in.v")
            img.save(os.path.join(tmp, "in.png"), compress_level=0)
            subprocess.run(["vips", "copy", os.path.join(tmp, "in.png"), src_path], check=True)
            vips_wall = vips_ms(src_path, side, dw, dh, tmp)
            one = mine.get((side, dw, dh, 1), (float("nan"),) * 2)
            two = mine.get((side, dw, dh, 2), (float("nan"),) * 2)
            print(f"{side}x{side} -> {dw}x{dh}")
            print(f"  ours 1 band : wall {one[0]:8.1f} ms  cpu {one[1]:8.1f} ms")
            print(f"  ours 2 bands: wall {two[0]:8.1f} ms")
            print(f"  Pillow      : wall {pil_wall:8.1f} ms  cpu {pil_cpu:8.1f} ms")
            print(f"  vips (2 thr): wall {vips_wall:8.1f} ms (process start, .v load and save included)")
            print(f"  Pillow / ours 1 band (cpu): {pil_cpu / one[1]:.2f}   (wall): {pil_wall / one[0]:.2f}")
            print(f"  ours 1 band / 2 bands (wall): {one[0] / two[0]:.2f}")
            print(f"  vips / ours 2 bands (wall): {vips_wall / two[0]:.2f}")


if __name__ == "__main__":
    main()
