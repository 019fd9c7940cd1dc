#!/usr/bin/python3
"""Whole-process CPU time and peak memory of the rastrum tool against vips, in one run.

  bench/tool_peers.py [BUILD_DIR] [SIZE] [RUNS]

Tasks (SIZE x SIZE RGB, photo-like grain; every command's runs interleaved with its peers'):
  - raw -> PPM written to a file by rastrum, by rastrum to standard output (redirected to a
    file), and by `vips rawload` to a file;
  - `rastrum info` of a large PNG against `vipsheader`.
Prints the best user+system CPU time and the largest resident size of RUNS runs, the ratios,
and the load average before and after. Needs libvips-tools (Debian).
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
size = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
rastrum = os.path.join(build, "tools", "rastrum")
for tool in ("vips", "vipsheader"):
    if not shutil.which(tool):
        sys.exit(f"{tool} not found (apt-get install libvips-tools)")


def run(cmd, stdout_path=None):
    """CPU seconds (user + system) and peak resident MiB of one run of cmd."""
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if stdout_path:
        out.close()
    if status != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0, wall


def measure(tasks):
    """tasks: name -> (cmd, stdout path). Runs them interleaved; best CPU, largest RSS."""
    best = {name: [float("inf"), 0.0, float("inf")] for name in tasks}
    for _ in range(runs):
        for name, (cmd, path) in tasks.items():
            cpu, rss, wall = run(cmd, path)
            b = best[name]
            b[0] = min(b[0], cpu)
            b[1] = max(b[1], rss)
            b[2] = min(b[2], wall)
    return best


def grain():
    """Photo-like RGB bytes: smooth gradients with a little noise, so encoders see real data."""
    from PIL import Image, ImageChops

    ramp = Image.linear_gradient("L").resize((size, size))
    bands = [ImageChops.add(ramp.rotate(angle), Image.effect_noise((size, size), 6), 1.0, -128)
             for angle in (0, 90, 180)]
    return Image.merge("RGB", bands).tobytes()


if len(sys.argv) > 4 and sys.argv[4] == "--make":
    # A child makes the input, so that the measuring process stays small: a child started by
    # fork counts its parent's pages in its peak size until it runs the measured program.
    with open(sys.argv[5], "wb") as f:
        f.write(grain())
    sys.exit(0)

work = tempfile.mkdtemp(prefix="rastrum-toolbench.")
try:
    raw = os.path.join(work, "in.raw")
    subprocess.run([sys.executable, __file__, build, str(size), str(runs), "--make", raw], check=True)
    png = os.path.join(work, "in.png")
    run([rastrum, "convert", "--quiet", "--raw", f"{size}x{size}", "--format", "24rgb", raw, png])

    print(f"load average before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    print(f"{size} x {size} RGB, best CPU of {runs} interleaved runs")
    image_mib = size * size * 3 / 1048576
    ppm = ("--raw", f"{size}x{size}", "--format", "24rgb", raw)
    tasks = {
        "rastrum raw->PPM file": ([rastrum, "convert", "--quiet", *ppm, os.path.join(work, "a.ppm")], None),
        "rastrum raw->PPM stdout": ([rastrum, "convert", "--quiet", *ppm, "--out-type", "ppm", "-"],
                                    os.path.join(work, "b.ppm")),
        "vips rawload->PPM file": (["vips", "rawload", raw, os.path.join(work, "c.ppm"), str(size), str(size), "3"],
                                   None),
        "rastrum info PNG": ([rastrum, "info", png], None),
        "vipsheader PNG": (["vipsheader", png], None),
    }
    best = measure(tasks)
    with open(os.path.join(work, "a.ppm"), "rb") as a, open(os.path.join(work, "b.ppm"), "rb") as b:
        if a.read() != b.read():
            sys.exit("standard output and the file differ")
    print(f"{'task':28} {'CPU s':>8} {'wall s':>8} {'peak MiB':>9} {'images':>7}")
    for name, (cpu, rss, wall) in best.items():
        print(f"{name:28} {cpu:8.3f} {wall:8.3f} {rss:9.1f} {rss / image_mib:7.2f}")
    vips_ppm = best["vips rawload->PPM file"][0]
    print(f"stdout / file (rastrum)      {best['rastrum raw->PPM stdout'][0] / best['rastrum raw->PPM file'][0]:.2f}x")
    print(f"stdout (rastrum) / vips file {best['rastrum raw->PPM stdout'][0] / vips_ppm:.2f}x")
    print(f"info / vipsheader            {best['rastrum info PNG'][0] / best['vipsheader PNG'][0]:.2f}x")
    print(f"load average after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
finally:
    shutil.rmtree(work, ignore_errors=True)
