#!/usr/bin/python3
"""GIF decoding and encoding beside giflib and Pillow, in one run, on a 4096 x 4096 photo-like
picture quantized to 256 colours.

Usage: bench/gif_peers.py [path/to/rastrum_bench]   (needs python3-pil; giflib's figures need
rastrum_bench built with libgif-dev present)

rastrum_bench writes the file with our encoder into a temporary folder and times our decode, our
encode of the same indices, giflib's DGifSlurp of the file and giflib's encoder of the same
indices (whose output size ours is held to). Pillow then decodes the file and saves the same
indices (no quantization) in this process. Every figure is the best of several runs, wall and CPU
milliseconds; on a busy machine compare the CPU figures.
Targets: decode at least as fast as DGifSlurp and Pillow, encode at least as fast as Pillow, and
output within 5 % of giflib's size.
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
    walls, cpus = [], []
    for _ in range(REPEAT):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - w0)
        cpus.append(time.process_time() - c0)
    return min(walls) * 1000, min(cpus) * 1000


def ours(bench, folder):
    env = dict(os.environ, RASTRUM_BENCH_DIR=folder)
    out = subprocess.run([bench, "--benchmark_filter=^GIF/", "--benchmark_format=json",
                          "--benchmark_repetitions=%d" % REPEAT],
                         check=True, capture_output=True, text=True, env=env).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["run_name"]
        wall, cpu = b["real_time"], b["cpu_time"]
        old = result.get(name)
        result[name] = (min(wall, old[0]), min(cpu, old[1]), b.get("bytes")) if old else (wall, cpu, b.get("bytes"))
    return result


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/bench/rastrum_bench"
    with tempfile.TemporaryDirectory() as folder:
        r = ours(bench, folder)
        path = os.path.join(folder, "rastrum-bench-256.gif")

        def load():
            with Image.open(path) as im:
                im.load()
        with Image.open(path) as im:
            im.load()
            image = im.copy()
        out = os.path.join(folder, "pillow-out.gif")

        def save():
            image.save(out, format="GIF", optimize=False)
        pil_load, pil_save = best(load), best(save)
        pil_size = os.path.getsize(out)

    load_avg = os.getloadavg()[0]
    print("GIF 4096 x 4096, 256 colours (load average %.1f); best of %d, ms wall / ms CPU" % (load_avg, REPEAT))
    rows = [("decode, ours", r["GIF/Decode"]), ("decode, giflib DGifSlurp", r.get("GIF/DecodeGiflibSlurp")),
            ("decode, Pillow", pil_load + (None,)), ("encode, ours", r["GIF/Encode"]),
            ("encode, giflib", r.get("GIF/EncodeGiflib")), ("encode, Pillow", pil_save + (pil_size,))]
    for label, v in rows:
        if v:
            size = "  %d bytes" % v[2] if v[2] else ""
            print("  %-26s %8.1f / %8.1f%s" % (label, v[0], v[1], size))

    def ratio(a, b):
        return "%.2fx wall, %.2fx CPU" % (b[0] / a[0], b[1] / a[1])
    print("Ratios (peer time / ours; above 1: ours faster):")
    if r.get("GIF/DecodeGiflibSlurp"):
        print("  decode vs giflib DGifSlurp: " + ratio(r["GIF/Decode"], r["GIF/DecodeGiflibSlurp"]))
    print("  decode vs Pillow:           " + ratio(r["GIF/Decode"], pil_load))
    print("  encode vs Pillow:           " + ratio(r["GIF/Encode"], pil_save))
    if r.get("GIF/EncodeGiflib"):
        print("  encode vs giflib:           " + ratio(r["GIF/Encode"], r["GIF/EncodeGiflib"]))
        print("  size vs giflib:             %+.2f %%" % ((r["GIF/Encode"][2] / r["GIF/EncodeGiflib"][2] - 1) * 100))
    print("  size vs Pillow:             %+.2f %%" % ((r["GIF/Encode"][2] / pil_size - 1) * 100))


if __name__ == "__main__":
    main()
