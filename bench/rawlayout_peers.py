#!/usr/bin/env python3
"""Sensor and video raw layouts against ffmpeg on the same bytes, interleaved in one run.

For each case, every round runs our kernel (rastrum_bench, one repetition), the whole rastrum
tool converting the file to rgb24 on standard output, and ffmpeg doing the same
(`ffmpeg -f rawvideo ... -f rawvideo -pix_fmt rgb24 -`), and keeps the best wall and CPU time
of each. Also RAW10 unpacking against a plain copy of its packed bytes. Prints the load average
before and after: on a loaded machine the CPU times are the figures to trust.

    bench/rawlayout_peers.py [BUILD_DIR] [ROUNDS]

ffmpeg is the Debian package of that name (scripts/setup-deps installs it). With several filter
threads ffmpeg cuts a Bayer frame into slices two rows high and only copies samples instead of
interpolating them, so its Bayer runs use one filter thread: the bilinear work is then done.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
bench = os.path.join(build, "bench", "rastrum_bench")
tool = os.path.join(build, "tools", "rastrum")


def run_timed(cmd):
    """Wall and CPU (user + system of the child) seconds of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def kernel(name):
    out = subprocess.run([bench, "--benchmark_filter=^" + name + "$", "--benchmark_repetitions=1",
                          "--benchmark_min_time=0.3", "--benchmark_format=json"],
                         capture_output=True, check=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
    return b["real_time"] * scale, b["cpu_time"] * scale


def best(samples):
    return min(s[0] for s in samples), min(s[1] for s in samples)


def main():
    work = tempfile.mkdtemp(prefix="rastrum-rawlayout-")
    bayer = os.path.join(work, "bayer.raw")
    nv12 = os.path.join(work, "nv12.yuv")
    with open(bayer, "wb") as f:
        f.write(os.urandom(4096 * 3072))
    with open(nv12, "wb") as f:
        f.write(os.urandom(3840 * 2160 * 3 // 2))
    cases = [
        ("Bayer 4096x3072 edge-aware", "BM_Layout_Demosaic8/0/real_time",
         [tool, "convert", "-q", "--raw", "4096x3072", "--bayer", "rggb", "--demosaic", "edge", bayer, "-", "--out-raw"],
         ["ffmpeg", "-v", "error", "-filter_threads", "1", "-f", "rawvideo", "-pix_fmt", "bayer_rggb8", "-s",
          "4096x3072", "-i", bayer, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]),
        ("Bayer 4096x3072 bilinear", "BM_Layout_Demosaic8/1/real_time",
         [tool, "convert", "-q", "--raw", "4096x3072", "--bayer", "rggb", "--demosaic", "bilinear", bayer, "-", "--out-raw"],
         ["ffmpeg", "-v", "error", "-filter_threads", "1", "-f", "rawvideo", "-pix_fmt", "bayer_rggb8", "-s",
          "4096x3072", "-i", bayer, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]),
        ("NV12 3840x2160 to RGB", "BM_Layout_Nv12ToRgb24/real_time",
         [tool, "convert", "-q", "--raw", "3840x2160", "--yuv", "nv12", nv12, "-", "--out-raw"],
         ["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "3840x2160", "-i", nv12,
          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]),
    ]
    print("load average before:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"{'case':30} {'ours kernel':>18} {'ours tool':>18} {'ffmpeg':>18}   kernel/ffmpeg  tool/ffmpeg (wall, cpu)")
    for label, kname, ours, peer in cases:
        k, t, p = [], [], []
        for _ in range(rounds):
            k.append(kernel(kname))
            t.append(run_timed(ours))
            p.append(run_timed(peer))
        (kw, kc), (tw, tc), (pw, pc) = best(k), best(t), best(p)
        print(f"{label:30} {kw*1e3:7.1f}/{kc*1e3:7.1f} ms {tw*1e3:7.1f}/{tc*1e3:7.1f} ms {pw*1e3:7.1f}/{pc*1e3:7.1f} ms"
              f"   {kw/pw:5.2f} {kc/pc:5.2f}   {tw/pw:5.2f} {tc/pc:5.2f}")
    u, c = [], []
    for _ in range(rounds):
        u.append(kernel("BM_Layout_UnpackRaw10/real_time"))
        c.append(kernel("BM_Layout_CopyRaw10Bytes/real_time"))
    (uw, uc), (cw, cc) = best(u), best(c)
    print(f"{'RAW10 4096x3072 unpack':30} {uw*1e3:7.2f}/{uc*1e3:7.2f} ms   memcpy of its bytes {cw*1e3:6.2f}/{cc*1e3:6.2f} ms"
          f"   ratio wall {uw/cw:4.2f} cpu {uc/cc:4.2f}")
    print("load average after:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    for name in (bayer, nv12):
        os.remove(name)
    os.rmdir(work)


if __name__ == "__main__":
    main()
