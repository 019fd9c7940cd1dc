#!/usr/bin/python3
"""BMP and PPM loading and saving beside the floors and Pillow, in one run, on 4096 x 4096 images:
24-bit BMP, 24-bit PPM (8-bit samples) and an 8-bit RLE BMP.

Usage: bench/bmppnm_peers.py [path/to/rastrum_bench]   (needs python3-pil)

rastrum_bench writes the files into a temporary folder and times our loads and saves there, next to
a plain read and write of the same number of bytes. Pillow then opens, decodes and saves the same
files in this process. Every figure is the best wall time of several runs, in milliseconds.
Targets: ours within 2.5x of the plain read/write, at least 2x faster than Pillow, and the RLE8
decode at least as fast as Pillow's.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image

REPEAT = 5


def best(fn):
    walls = []
    for _ in range(REPEAT):
        w0 = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - w0)
    return min(walls) * 1000


def ours(bench, folder):
    env = dict(os.environ, RASTRUM_BENCH_DIR=folder)
    out = subprocess.run([bench, "--benchmark_filter=^(BMP|PPM)/", "--benchmark_format=json",
                          "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True, env=env).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "min" or (b.get("aggregate_name") == "mean" and b["run_name"] not in result):
            result[b["run_name"]] = b["real_time"]
    # Older Google Benchmark has no "min" aggregate: keep the mean then.
    return result


def pillow(path, fmt, tmp):
    def load():
        with Image.open(path) as im:
            im.load()
    with Image.open(path) as im:
        im.load()
        image = im.copy()
    out = os.path.join(tmp, "pillow-out." + fmt.lower())

    def save():
        image.save(out, format=fmt)
    return best(load), best(save)


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bench",
                                                                "rastrum_bench")
    with tempfile.TemporaryDirectory(prefix="rastrum-bmppnm-") as tmp:
        r = ours(bench, tmp)
        bmp = os.path.join(tmp, "rastrum-bench-24.bmp")
        ppm = os.path.join(tmp, "rastrum-bench-24.ppm")
        rle = os.path.join(tmp, "rastrum-bench-rle8.bmp")
        pil_bmp_load, pil_bmp_save = pillow(bmp, "BMP", tmp)
        pil_ppm_load, pil_ppm_save = pillow(ppm, "PPM", tmp)
        pil_rle_load = best(lambda: Image.open(rle).load())
    rows = [
        ("BMP 24-bit load", r["BMP/Load24"], r["BMP/ReadBytes24"], pil_bmp_load),
        ("BMP 24-bit save", r["BMP/Save24"], r["BMP/WriteBytes24"], pil_bmp_save),
        ("PPM 24-bit load", r["PPM/Load24"], r["PPM/ReadBytes24"], pil_ppm_load),
        ("PPM 24-bit save", r["PPM/Save24"], r["PPM/WriteBytes24"], pil_ppm_save),
        ("BMP RLE8 load", r["BMP/LoadRLE8"], r["BMP/ReadBytesRLE8"], pil_rle_load),
    ]
    print(f"{'4096 x 4096':18} {'ours ms':>9} {'floor ms':>9} {'Pillow ms':>10} {'ours/floor':>11} {'Pillow/ours':>12}")
    for name, o, floor, peer in rows:
        print(f"{name:18} {o:9.1f} {floor:9.1f} {peer:10.1f} {o / floor:11.2f} {peer / o:12.2f}")


if __name__ == "__main__":
    main()
