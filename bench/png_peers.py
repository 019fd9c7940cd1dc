#!/usr/bin/python3
"""PNG encoding of the 4096 x 4096 photo-like image (level 6, adaptive filters) in one run: ours
on one thread (libpng's single stream) and in bands on every core, against Pillow's save of
the same pixels. Runs are interleaved; the best wall and CPU times of RUNS are kept.

  bench/png_peers.py [path/to/rastrum_bench] [RUNS]

Also checks that Pillow reads the banded file to the pixels of the single-stream one and prints
the size ratio. Prints the load average with the figures (the machine may be shared).
"""
import io
import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image

bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "rastrum_bench")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def ours(work, threads):
    """Wall and CPU (all threads) milliseconds and the size of one encode, from one benchmark
    process."""
    out = subprocess.run([bench, f"--benchmark_filter=BM_PngEncode_Ours/6/5/{threads}/",
                          "--benchmark_format=json", "--benchmark_min_time=0.01"],
                         check=True, capture_output=True, text=True, env=dict(os.environ, RASTRUM_BENCH_OUT=work))
    b = json.loads(out.stdout)["benchmarks"][0]
    return b["real_time"], b["cpu_time"], b["bytes"]


def pillow(img):
    t0, c0 = time.perf_counter(), time.process_time()
    buf = io.BytesIO()
    img.save(buf, "PNG", compress_level=6)
    return (time.perf_counter() - t0) * 1000, (time.process_time() - c0) * 1000, len(buf.getvalue())


with tempfile.TemporaryDirectory() as work:
    ours(work, 1)
    ours(work, 0)
    single = Image.open(os.path.join(work, "photo-6-5-t1.png"))
    single.load()
    banded = Image.open(os.path.join(work, "photo-6-5-t0.png"))
    banded.load()
    same = single.tobytes() == banded.tobytes()
    size1 = os.path.getsize(os.path.join(work, "photo-6-5-t1.png"))
    size0 = os.path.getsize(os.path.join(work, "photo-6-5-t0.png"))
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    names = ("one thread", "bands", "Pillow")
    wall = {n: float("inf") for n in names}
    cpu = {n: float("inf") for n in names}
    pil_size = 0
    for _ in range(runs):
        for name, run in (("one thread", lambda: ours(work, 1)), ("bands", lambda: ours(work, 0)),
                          ("Pillow", lambda: pillow(single))):
            w, c, size = run()
            wall[name] = min(wall[name], w)
            cpu[name] = min(cpu[name], c)
            if name == "Pillow":
                pil_size = size
    cores = os.cpu_count()
    print(f"4096 x 4096 RGB, level 6, adaptive filters, best of {runs} interleaved runs ({cores} cores)")
    print(f"  {'':12s} {'wall ms':>9s} {'CPU ms':>9s}")
    for name in names:
        print(f"  {name:12s} {wall[name]:9.1f} {cpu[name]:9.1f}")
    print(f"PILLOW / BANDS (wall): {wall['Pillow'] / wall['bands']:.2f}x faster (target >= 1.7)")
    print(f"Pillow / ours one thread (wall): {wall['Pillow'] / wall['one thread']:.2f}x")
    print(f"bands CPU / one thread CPU: {cpu['bands'] / cpu['one thread']:.3f} (the cost of banding)")
    print(f"bands wall / (bands CPU / {cores}): {wall['bands'] * cores / cpu['bands']:.2f} "
          f"(1.00 when every core is busy the whole time; more on a loaded machine)")
    print(f"size in bands / single stream: {size0 / size1:.4f} ({size0} / {size1}); Pillow {pil_size}")
    print(f"Pillow reads the banded file to the same pixels: {same}")
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
