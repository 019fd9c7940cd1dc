#!/usr/bin/env python3
"""Conversion and quantization next to their peers, on one 4096 x 4096 photo-like image.

Makes the image with ImageMagick (plasma:fractal, seed 4242), runs the rastrum_bench kernels on it
and then Pillow (CMYK, LittleCMS Lab, fast octree) and ImageMagick (-colors 256 -dither None), and
prints CPU times and ratios. The machine is often shared, so CPU time is what is compared.

    bench/convert_peers.py [path/to/rastrum_bench]

Peers: Debian's python3-pil and imagemagick (the system python is used for Pillow).
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def find_magick():
    for cand in ("magick", "/usr/bin/convert", "convert"):
        path = shutil.which(cand) or (cand if os.path.exists(cand) else None)
        if not path:
            continue
        try:
            out = subprocess.run([path, "-version"], capture_output=True, text=True, timeout=20).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        if "ImageMagick" in out:
            return path
    return None


def child_cpu_ms(cmd, env=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return 1000.0 * ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))


PILLOW = r"""
import sys, time
from PIL import Image, ImageCms
im = Image.open(sys.argv[1]); im.load()
def best(f, n=3):
    t = []
    for _ in range(n):
        s = time.process_time(); f(); t.append(time.process_time() - s)
    return min(t) * 1000
srgb = ImageCms.createProfile('sRGB'); lab = ImageCms.createProfile('LAB')
tr = ImageCms.buildTransformFromOpenProfiles(srgb, lab, 'RGB', 'LAB')
print(best(lambda: im.convert('CMYK')))
print(best(lambda: ImageCms.applyTransform(im, tr)))
print(best(lambda: im.quantize(16, method=Image.Quantize.FASTOCTREE)))
"""


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench", "rastrum_bench")
    magick = find_magick()
    if not magick:
        sys.exit("ImageMagick not found (apt-get install imagemagick)")
    work = tempfile.mkdtemp(prefix="rastrum-peers-")
    try:
        image = os.path.join(work, "plasma.ppm")
        subprocess.run([magick, "-seed", "4242", "-size", "4096x4096", "plasma:fractal", "-depth", "8", image], check=True)
        env = dict(os.environ, RASTRUM_PLASMA=image)
        out = subprocess.run([bench, "--benchmark_filter=Convert|Memcpy|Reference|Quantize", "--benchmark_format=json"],
                             check=True, env=env, capture_output=True, text=True).stdout
        ours = {b["name"]: b["cpu_time"] for b in json.loads(out)["benchmarks"]}

        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        peer = subprocess.run([python, "-c", PILLOW, image], check=True, capture_output=True, text=True).stdout.split()
        pil_cmyk, pil_lab, pil_octree = (float(v) for v in peer)
        magick_256 = min(child_cpu_ms([magick, image, "-colors", "256", "-dither", "None", os.path.join(work, "q.ppm")])
                         for _ in range(2))

        def row(label, value, floor, floor_label, limit):
            ratio = value / floor
            verdict = "ok" if ratio <= limit else "SLOW"
            print(f"{label:34s} {value:9.1f} ms  {floor_label:34s} {floor:9.1f} ms  ratio {ratio:5.2f} (limit {limit}) {verdict}")

        print("CPU time, one run, 4096 x 4096 plasma:fractal")
        row("px24RGB -> px8g", ours["Convert/px24RGB_to_px8g"], ours["ReferenceGrayLoop"], "plain gray loop", 2.0)
        row("px8g -> px24RGB", ours["Convert/px8g_to_px24RGB"], ours["MemcpySource/px8g"], "memcpy of px8g", 3.0)
        row("px16g -> px8g", ours["Convert/px16g_to_px8g"], ours["MemcpySource/px16g"], "memcpy of px16g", 3.0)
        row("px24RGB -> px32RGB", ours["Convert/px24RGB_to_px32RGB"], ours["MemcpySource/px24RGB"], "memcpy of px24RGB", 3.0)
        row("pxRGB48 -> px24RGB", ours["Convert/pxRGB48_to_px24RGB"], ours["MemcpySource/pxRGB48"], "memcpy of pxRGB48", 3.0)
        row("px24RGB -> pxCMYK (formula)", ours["Convert/px24RGB_to_pxCMYK"], pil_cmyk, "Pillow convert('CMYK')", 1.0)
        row("px24RGB -> pxCIELab", ours["Convert/px24RGB_to_pxCIELab"], pil_lab, "Pillow ImageCms to LAB", 1.0)
        row("NeuQuant 256 + mapping", ours["Quantize/NeuQuant_256/iterations:2"], magick_256,
            "ImageMagick -colors 256 -dither None", 0.25)
        row("box splitting 16 + mapping", ours["Quantize/BoxSplit_16/iterations:3"], pil_octree,
            "Pillow quantize(16, FASTOCTREE)", 1.5)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
