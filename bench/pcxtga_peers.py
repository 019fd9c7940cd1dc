#!/usr/bin/python3
"""TGA and PCX loading and saving beside the floors and Pillow, in one run, on 4096 x 4096 images:
24-bit TGA and PCX with 8 bits in 3 planes, each raw and run-length encoded.

Usage: bench/pcxtga_peers.py [path/to/rastrum_bench]   (needs python3-pil)

rastrum_bench writes the files into a temporary folder and times our loads and saves there, next to
a plain read and write of the same number of bytes. Pillow then opens, decodes and saves the same
pictures in this process (its PCX writer always run-length encodes, and it cannot read an
uncompressed PCX, so the raw PCX rows compare with its encoded ones). Every figure is the best CPU
time (user and system) of several runs, in milliseconds: on a shared machine wall times mostly
measure the wait for a processor. Targets: ours within 2.5x of the plain read/write and at
least 2x faster than Pillow.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image

REPEAT = 10


def best(fn):
    times = []
    for _ in range(REPEAT):
        c0 = time.process_time()
        fn()
        times.append(time.process_time() - c0)
    return min(times) * 1000


def ours(bench, folder):
    env = dict(os.environ, RASTRUM_BENCH_DIR=folder)
    out = subprocess.run([bench, "--benchmark_filter=^(TGA24|PCX8x3)", "--benchmark_format=json",
                          "--benchmark_repetitions=" + str(REPEAT)],
                         check=True, capture_output=True, text=True, env=env).stdout
    # The best of the repetitions, like Pillow's figures below.
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            result[b["run_name"]] = min(result.get(b["run_name"], float("inf")), b["cpu_time"])
    return result


def load(path):
    def run():
        with Image.open(path) as im:
            im.load()
    return run


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bench",
                                                                "rastrum_bench")
    with tempfile.TemporaryDirectory(prefix="rastrum-pcxtga-") as tmp:
        r = ours(bench, tmp)
        path = {k: os.path.join(tmp, "rastrum-bench-" + k) for k in ("raw.tga", "rle.tga", "raw.pcx", "rle.pcx")}
        with Image.open(path["raw.tga"]) as im:
            image = im.copy()
        out = os.path.join(tmp, "pillow-out")
        pil = {
            "raw.tga load": best(load(path["raw.tga"])),
            "rle.tga load": best(load(path["rle.tga"])),
            "rle.pcx load": best(load(path["rle.pcx"])),
            "raw.tga save": best(lambda: image.save(out + ".tga", format="TGA")),
            "rle.tga save": best(lambda: image.save(out + ".tga", format="TGA", compression="tga_rle")),
            "rle.pcx save": best(lambda: image.save(out + ".pcx", format="PCX")),
        }
    rows = [
        ("TGA 24-bit raw load", r["TGA24Raw/Load"], r["TGA24Raw/ReadBytes"], pil["raw.tga load"]),
        ("TGA 24-bit raw save", r["TGA24Raw/Save"], r["TGA24Raw/WriteBytes"], pil["raw.tga save"]),
        ("TGA 24-bit RLE load", r["TGA24RLE/Load"], r["TGA24RLE/ReadBytes"], pil["rle.tga load"]),
        ("TGA 24-bit RLE save", r["TGA24RLE/Save"], r["TGA24RLE/WriteBytes"], pil["rle.tga save"]),
        ("PCX 8x3 raw load", r["PCX8x3Raw/Load"], r["PCX8x3Raw/ReadBytes"], pil["rle.pcx load"]),
        ("PCX 8x3 raw save", r["PCX8x3Raw/Save"], r["PCX8x3Raw/WriteBytes"], pil["rle.pcx save"]),
        ("PCX 8x3 RLE load", r["PCX8x3RLE/Load"], r["PCX8x3RLE/ReadBytes"], pil["rle.pcx load"]),
        ("PCX 8x3 RLE save", r["PCX8x3RLE/Save"], r["PCX8x3RLE/WriteBytes"], pil["rle.pcx save"]),
    ]
    print(f"load average {os.getloadavg()[0]:.2f} (1 min), {os.getloadavg()[1]:.2f} (5 min)")
    print(f"{'4096 x 4096':20} {'ours ms':>9} {'floor ms':>9} {'Pillow ms':>10} {'ours/floor':>11} {'Pillow/ours':>12}"
          "  targets (ours/floor <= 2.5, Pillow/ours >= 2)")
    for name, o, floor, peer in rows:
        verdict = " ".join(("met" if ok else "NOT met") + " " + what
                           for ok, what in ((o / floor <= 2.5, "floor"), (peer / o >= 2, "Pillow")))
        print(f"{name:20} {o:9.1f} {floor:9.1f} {peer:10.1f} {o / floor:11.2f} {peer / o:12.2f}  {verdict}")


if __name__ == "__main__":
    main()
