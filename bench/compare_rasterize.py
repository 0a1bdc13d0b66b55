#!/usr/bin/env python3
"""Polygon rasterisation against GDAL's gdal_rasterize, cell by cell.

The library puts a cell of the areal grid (centre (i sx, j sy)) inside a
polygon when its centre is inside; gdal_rasterize's default rule burns a
pixel whose centre is inside too. With the raster's extent laid on half
cells, so that pixel centres are exactly (i sx, j sy), both must choose the
same cells wherever no centre lies on an edge (random vertices make that
practically certain).

  compare_rasterize.py POLYGONS.geojson MASKS.txt
      POLYGONS: a GeoJSON feature collection with an integer "id" per polygon
      and a "cell" member (sx, sy) at its top; MASKS: the library's inside
      cells, one "id i j" per line. Rasterises all polygons at once (they
      must not overlap; each burns id + 1), compares, prints the counts and
      exits 1 on any difference.
  compare_rasterize.py [BUILD_DIR]
      Runs the kriging test that writes such files from the library's masks
      of random polygons with holes and calls this script on them.

Uses only the Python standard library and gdal-bin (Debian's package).
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def compare(polygons_path, masks_path):
    with open(polygons_path) as f:
        collection = json.load(f)
    sx, sy = collection["cell"]
    ours = {}
    with open(masks_path) as f:
        for line in f:
            k, i, j = (int(v) for v in line.split())
            ours.setdefault(k, set()).add((i, j))
    xs = [p[0] for feature in collection["features"] for ring in feature["geometry"]["coordinates"] for p in ring]
    ys = [p[1] for feature in collection["features"] for ring in feature["geometry"]["coordinates"] for p in ring]
    # Cell indices of the raster: i0 <= i < i1, j0 <= j < j1, centres (i sx, j sy).
    i0, i1 = int(min(xs) // sx) - 1, int(max(xs) // sx) + 2
    j0, j1 = int(min(ys) // sy) - 1, int(max(ys) // sy) + 2
    width, height = i1 - i0, j1 - j0
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "burn.bil")
        subprocess.run(["gdal_rasterize", "-q", "-a", "burn", "-ot", "UInt16", "-of", "EHdr", "-init", "0",
                        "-te", repr((i0 - 0.5) * sx), repr((j0 - 0.5) * sy), repr((i1 - 0.5) * sx),
                        repr((j1 - 0.5) * sy), "-ts", str(width), str(height), polygons_path, out],
                       check=True, capture_output=True, text=True)
        with open(out, "rb") as f:
            data = f.read()
        order = "<"
        with open(os.path.join(folder, "burn.hdr")) as f:
            for line in f:
                if line.upper().startswith("BYTEORDER") and line.split()[1].upper() == "M":
                    order = ">"
    values = struct.unpack(order + "%dH" % (width * height), data)
    gdal = {}
    for row in range(height):
        j = j1 - 1 - row  # the first row is the northern one
        for col in range(width):
            v = values[row * width + col]
            if v:
                gdal.setdefault(v - 1, set()).add((i0 + col, j))
    ids = sorted(set(ours) | set(gdal))
    differing = [k for k in ids if ours.get(k, set()) != gdal.get(k, set())]
    cells = sum(len(c) for c in ours.values())
    print("polygons %d, cells %d, polygons that differ %d" % (len(ids), cells, len(differing)))
    for k in differing[:5]:
        print("  polygon %d: only ours %s, only gdal %s" % (k, sorted(ours.get(k, set()) - gdal.get(k, set()))[:5],
                                                           sorted(gdal.get(k, set()) - ours.get(k, set()))[:5]))
    return 1 if differing else 0


def main():
    if len(sys.argv) == 3:
        return compare(sys.argv[1], sys.argv[2])
    if shutil.which("gdal_rasterize") is None:
        print("gdal_rasterize not found (Debian: apt-get install gdal-bin)")
        return 2
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
    test = os.path.join(build, "tests", "models_kriging_tests")
    result = subprocess.run([test, "--gtest_filter=GdalRasterizeAgreementTest.*"], capture_output=True, text=True)
    print(result.stdout[-2000:])
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
