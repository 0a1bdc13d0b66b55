#!/usr/bin/env python3
"""Contours of the engine against gdal_contour and R's contourLines.

Three surfaces on the box 0..100, node spacing d = 1 (the engine on its
triangular lattice, the peers on a square grid of 101 x 101 samples):
  plane  f = x + 2y, levels 50 .. 250: the same straight line per level;
  cone   f = sqrt((x-50)^2 + (y-50)^2), levels r = 10 .. 40: one ring per
         level in all three, vertices within d^2/(4r) of the circle, lengths
         within 0.1 (d/r)^2 of 2 pi r (relative);
  sincos f = sin(x/9) cos(y/13), levels 0.25 from the critical values -1, 0
         and 1: equal line counts per level.
Usage: bench/contour_peers.py [BUILD_DIR]   (default build/release)
Exit status 1 when a check fails.
"""
import csv
import json
import math
import os
import subprocess
import sys
import tempfile
from collections import defaultdict

SURFACES = {
    "plane": (lambda x, y: x + 2 * y, [50, 100, 150, 200, 250]),
    "cone": (lambda x, y: math.hypot(x - 50, y - 50), [10, 20, 30, 40]),
    "sincos": (lambda x, y: math.sin(x / 9) * math.cos(y / 13), [-0.75, -0.25, 0.25, 0.75]),
}
R_SURFACES = {
    "plane": "outer(x, y, function(x, y) x + 2 * y)",
    "cone": "outer(x, y, function(x, y) sqrt((x - 50)^2 + (y - 50)^2))",
    "sincos": "outer(x, y, function(x, y) sin(x / 9) * cos(y / 13))",
}
D = 1.0


def ours(build, folder):
    env = dict(os.environ, QE_CONTOUR_PEER_DIR=folder)
    subprocess.run([os.path.join(build, "bench", "bench_contour_build"), "--benchmark_filter=PeerLines"],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    result = {}
    for name in SURFACES:
        lines = defaultdict(lambda: defaultdict(list))
        with open(os.path.join(folder, "ours_%s.csv" % name)) as f:
            for level, line, x, y in csv.reader(f):
                lines[float(level)][int(line)].append((float(x), float(y)))
        result[name] = {level: list(by_line.values()) for level, by_line in lines.items()}
    return result


def gdal(folder):
    result = {}
    for name, (f, levels) in SURFACES.items():
        grid = os.path.join(folder, "%s.asc" % name)
        with open(grid, "w") as out:
            out.write("ncols 101\nnrows 101\nxllcenter 0\nyllcenter 0\ncellsize 1\n")
            for row in range(100, -1, -1):
                out.write(" ".join("%.17g" % f(float(col), float(row)) for col in range(101)) + "\n")
        target = os.path.join(folder, "gdal_%s.geojson" % name)
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(["gdal_contour", "-q", "-a", "level", "-f", "GeoJSON", "-fl"] + [str(l) for l in levels] +
                       [grid, target], check=True)
        with open(target) as f:
            features = json.load(f)["features"]
        lines = defaultdict(list)
        for feature in features:
            geometry = feature["geometry"]
            parts = [geometry["coordinates"]] if geometry["type"] == "LineString" else geometry["coordinates"]
            for part in parts:
                lines[float(feature["properties"]["level"])].append([tuple(p[:2]) for p in part])
        result[name] = dict(lines)
    return result


def r_lines(folder):
    result = {}
    for name, (f, levels) in SURFACES.items():
        target = os.path.join(folder, "r_%s.csv" % name)
        script = ("x <- 0:100; y <- 0:100; z <- %s; cl <- contourLines(x, y, z, levels = c(%s)); "
                  "out <- do.call(rbind, lapply(seq_along(cl), function(i) data.frame(level = cl[[i]]$level, "
                  "line = i, x = cl[[i]]$x, y = cl[[i]]$y))); "
                  "write.table(out, '%s', sep = ',', row.names = FALSE, col.names = FALSE)"
                  % (R_SURFACES[name], ", ".join(repr(l) for l in levels), target))
        subprocess.run(["Rscript", "-e", script], check=True)
        lines = defaultdict(lambda: defaultdict(list))
        with open(target) as f:
            for level, line, x, y in csv.reader(f):
                lines[float(level)][int(line)].append((float(x), float(y)))
        result[name] = {level: list(by_line.values()) for level, by_line in lines.items()}
    return result


BOX = (0.5, 99.5)


def clip(lines):
    """The pieces of the lines inside BOX x BOX: gdal_contour runs its lines
    on to the raster's outer edge, half a cell beyond the samples."""
    lo, hi = BOX
    pieces = []
    for line in lines:
        current = []
        for a, b in zip(line, line[1:]):
            t0, t1 = 0.0, 1.0
            dx, dy = b[0] - a[0], b[1] - a[1]
            visible = True
            for p, q in ((-dx, a[0] - lo), (dx, hi - a[0]), (-dy, a[1] - lo), (dy, hi - a[1])):
                if p == 0:
                    if q < 0:
                        visible = False
                    continue
                t = q / p
                if p < 0:
                    t0 = max(t0, t)
                else:
                    t1 = min(t1, t)
            if not visible or t0 > t1:
                if current:
                    pieces.append(current)
                current = []
                continue
            start = (a[0] + t0 * dx, a[1] + t0 * dy) if t0 > 0 else a
            end = (a[0] + t1 * dx, a[1] + t1 * dy) if t1 < 1 else b
            if current and current[-1] == start:
                current.append(end)
            else:
                if current:
                    pieces.append(current)
                current = [start, end]
        if current:
            pieces.append(current)
    # A ring cut open where it started is one piece again.
    joined = []
    for piece in pieces:
        if joined and joined[-1][-1] == piece[0]:
            joined[-1].extend(piece[1:])
        else:
            joined.append(piece)
    return joined


def length(line):
    return sum(math.dist(line[i], line[i + 1]) for i in range(len(line) - 1))


def closed(line):
    return len(line) > 2 and math.dist(line[0], line[-1]) < 1e-9


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        tools = {"engine": ours(build, folder), "gdal_contour": gdal(folder), "contourLines": r_lines(folder)}
    print("%-8s %-7s %-13s %6s %12s %12s" % ("surface", "level", "tool", "lines", "max|dev|", "length err"))
    for name, (f, levels) in SURFACES.items():
        for level in levels:
            counts = {}
            for tool, result in tools.items():
                lines = clip(result[name].get(float(level), []))
                counts[tool] = len(lines)
                dev, err = 0.0, 0.0
                ok = True
                if name == "plane":
                    # Every vertex on the line x + 2y = level.
                    dev = max((abs(x + 2 * y - level) for l in lines for x, y in l), default=0.0)
                    # GeoJSON from gdal_contour carries about 7 decimals.
                    ok = len(lines) == 1 and dev <= 1e-5 * 300
                elif name == "cone":
                    r = level
                    dev = max((abs(math.hypot(x - 50, y - 50) - r) for l in lines for x, y in l), default=0.0)
                    err = abs(length(lines[0]) - 2 * math.pi * r) / (2 * math.pi * r) if lines else 1.0
                    ok = (len(lines) == 1 and closed(lines[0]) and dev <= D * D / (4 * r) and
                          err <= 0.1 * (D / r) ** 2)
                # The bounds are the engine's; the peers' numbers are shown
                # beside them.
                if not ok and tool == "engine":
                    failures += 1
                print("%-8s %-7g %-13s %6d %12.3g %12.3g %s" % (name, level, tool, len(lines), dev, err,
                                                            "" if ok else "FAIL"))
            if len(set(counts.values())) != 1:
                failures += 1
                print("%-8s %-7g line counts differ: %s FAIL" % (name, level, counts))
    print("failures: %d" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
