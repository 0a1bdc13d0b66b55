#!/usr/bin/env python3
"""Area-weighted raster sums against gdalwarp -r sum, on one machine, in one run.

For each case a float32 raster of positive values with NaN no-data patches is
written by bench_raster_storage --peer-make, described to GDAL by a raw VRT
(north up: negative row size), resampled by
  gdalwarp -r sum -ot Float64 (Debian's gdal-bin, one thread)
onto a target grid of another cell size and offset (in one warp chunk, see
run_case), and summed over the same
target cells by RasterStorage2D::CalculateSum (bench_raster_storage
--peer-sum). Every target cell that GDAL does not mark as no-data (cells whose
sources are all no-data are left out) must agree within 1e-9 relative.

The second case resamples 8192 x 8192 cells onto 1024 x 1024 and prints the
seconds: gdalwarp's are the whole process (one run, one core), ours the sum
loop alone and with the raster's fill.

Uses only the Python standard library and gdal-bin. Build the benchmark
first:
  cmake --preset release && cmake --build --preset release --target bench_raster_storage
"""

import argparse
import array
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

VRT = """<VRTDataset rasterXSize="{w}" rasterYSize="{h}">
  <GeoTransform>{ox!r}, {sx!r}, 0.0, {oy!r}, 0.0, {sy!r}</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1" subClass="VRTRawRasterBand">
    <NoDataValue>nan</NoDataValue>
    <SourceFilename relativetoVRT="1">{raw}</SourceFilename>
    <ImageOffset>0</ImageOffset>
    <PixelOffset>4</PixelOffset>
    <LineOffset>{line}</LineOffset>
    <ByteOrder>LSB</ByteOrder>
  </VRTRasterBand>
</VRTDataset>
"""

CASES = [
    # name, source (w, h, ox, oy, sx, sy, seed), target (tw, th, tox, toy, tsx, tsy)
    ("offset", (1500, 1100, 100.0, 5000.0, 1.0, -1.0, 17), (190, 170, 103.125, 4996.75, 7.25, -6.0)),
    ("resample", (8192, 8192, 0.0, 8192.0, 1.0, -1.0, 0), (1024, 1024, 0.0, 8192.0, 8.0, -8.0)),
]


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True)


def read_doubles(path):
    values = array.array("d")
    with open(path, "rb") as f:
        values.frombytes(f.read())
    if sys.byteorder != "little":
        values.byteswap()
    return values


def run_case(bench, work, name, source, target):
    w, h, ox, oy, sx, sy, seed = source
    tw, th, tox, toy, tsx, tsy = target
    raw = os.path.join(work, name + ".f32")
    run([bench, "--peer-make", raw, str(w), str(h), str(seed)])
    vrt = os.path.join(work, name + ".vrt")
    with open(vrt, "w") as f:
        f.write(VRT.format(w=w, h=h, ox=ox, oy=oy, sx=sx, sy=sy, raw=os.path.basename(raw), line=4 * w))

    xmin, xmax = tox, tox + tw * tsx
    ymax, ymin = toy, toy + th * tsy
    gdal_out = os.path.join(work, name + "-gdal.raw")
    start = time.perf_counter()
    # One warp chunk: GDAL before 3.12.1 drops source cells along the seams
    # of its chunks with -r sum (OSGeo/gdal issue 13539).
    run(["gdalwarp", "-q", "-overwrite", "--config", "GDAL_NUM_THREADS", "1", "-wm", "2048", "-r", "sum",
         "-ot", "Float64",
         "-te", repr(xmin), repr(ymin), repr(xmax), repr(ymax), "-ts", str(tw), str(th),
         "-dstnodata", "nan", "-of", "ENVI", vrt, gdal_out])
    gdal_seconds = time.perf_counter() - start

    ours_out = os.path.join(work, name + "-ours.f64")
    output = run([bench, "--peer-sum", raw, str(w), str(h), repr(ox), repr(oy), repr(sx), repr(sy), ours_out,
                  str(tw), str(th), repr(tox), repr(toy), repr(tsx), repr(tsy)]).stdout
    times = dict(re.findall(r"(\w+)=([0-9.eE+-]+)", output))

    ours = read_doubles(ours_out)
    theirs = read_doubles(gdal_out)
    if len(ours) != tw * th or len(theirs) != tw * th:
        print(f"{name}: {len(ours)} and {len(theirs)} values, expected {tw * th}")
        return False
    compared = left_out = bad = 0
    worst = 0.0
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if math.isnan(b):
            left_out += 1
            continue
        compared += 1
        rel = abs(a - b) / max(abs(b), 1e-300)
        worst = max(worst, rel)
        if rel > 1e-9:
            bad += 1
            if bad <= 5:
                print(f"{name}: cell {i % tw}, {i // tw}: ours {a!r}, gdalwarp {b!r}")
    print(f"{name}: {w} x {h} onto {tw} x {th}: {compared} cells compared, {left_out} all no-data left out, "
          f"largest relative difference {worst:.3g}, {bad} beyond 1e-9")
    print(f"{name}: gdalwarp -r sum {gdal_seconds:.3f} s (process, one run); CalculateSum "
          f"{float(times['sum_seconds']):.3f} s (sums), {float(times['fill_seconds']):.3f} s filling the raster")
    return bad == 0 and compared > 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "bench_raster_storage"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if shutil.which("gdalwarp") is None:
        print("gdalwarp not found (apt-get install gdal-bin)")
        return 2
    work = tempfile.mkdtemp(prefix="raster-sum-peer-")
    try:
        ok = all([run_case(args.bench, work, *case) for case in CASES])
    finally:
        if args.keep:
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
