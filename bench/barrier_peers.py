#!/usr/bin/python3
"""Shortest-path neighbourhoods without barriers against SciPy, and the
spheroid neighbourhood's chords against GDAL, on one machine, in one run.

  - Type 5 (coordinates truncated to integers) on integer data and integer
    query points must give exactly the sets of scipy.spatial.cKDTree
    .query_ball_point with the radius hi (both inclusive).
  - Type 4 (an integer grid over the data) must give the same sets except for
    points whose distance lies within 2 grid cells of hi (the grid rounds
    points and query onto its nodes).
  - The chords of SpheroidNeighborhood on WGS 84 must match those computed
    from gdaltransform's geocentric coordinates (+proj=geocent +datum=WGS84)
    within 1e-6 m.

Needs python3-scipy and gdal-bin (Debian's /usr/bin/python3). Build first:
  cmake --preset release && cmake --build --preset release --target bench_barrier_neighbours
"""

import math
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy
from scipy.spatial import cKDTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(ROOT, "build", "release", "bench", "bench_barrier_neighbours")
A = 6378137.0
E2 = 0.0066943799901413165  # WGS 84: f = 1/298.257223563, e2 = f (2 - f)


def ours_sets(folder, points, queries, kind, hi):
    pts = os.path.join(folder, "points.txt")
    qs = os.path.join(folder, "queries.txt")
    out = os.path.join(folder, "sets.txt")
    with open(pts, "w") as f:
        f.writelines("%.17g %.17g\n" % p for p in points)
    with open(qs, "w") as f:
        f.writelines("%.17g %.17g\n" % q for q in queries)
    start = time.time()
    subprocess.run([PROGRAM, "--peer-sets", pts, qs, str(kind), repr(hi), out], check=True,
                   env=dict(os.environ, QE_TMP=folder))
    seconds = time.time() - start
    with open(out) as f:
        return [set(map(int, line.split())) for line in f], seconds


def grid_cell(points, hi):
    """The cell of the type-4 grid, chosen as the finder chooses it."""
    margin = 2.0 ** math.ceil(math.log(hi) * 1.4426950408889634)
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    span = max(max(xs) - min(xs), max(ys) - min(ys)) + 2 * margin
    scale = 2.0 ** (math.frexp(2147483646.0)[1] - math.frexp(span)[1] + 1)
    while scale * span > 2147483646.0:
        scale /= 2
    return 1.0 / scale


def compare_sets(name, ours, theirs, points, queries, hi, band):
    mismatched = 0
    for q, a, b in zip(queries, ours, theirs):
        for r in a.symmetric_difference(b):
            d = math.hypot(points[r][0] - q[0], points[r][1] - q[1])
            if abs(d - hi) > band:
                mismatched += 1
    print("%s: %d queries, %d neighbours, %d differences outside the band of %.3g"
          % (name, len(queries), sum(len(s) for s in theirs), mismatched, band))
    return mismatched == 0


def chords(folder):
    random.seed(3)
    lat0, lon0 = 47.25, 8.5
    places = [(random.uniform(-180, 180), random.uniform(-89.9, 89.9)) for _ in range(2000)]
    places += [(lon0, lat0), (190.0, 10.0), (-170.0, 10.0), (0.0, 90.0), (0.0, -90.0)]
    path = os.path.join(folder, "places.txt")
    out = os.path.join(folder, "chords.txt")
    with open(path, "w") as f:
        f.writelines("%.17g %.17g\n" % p for p in places)
    subprocess.run([PROGRAM, "--peer-chords", repr(A), repr(E2), repr(lat0), repr(lon0), path, out], check=True)
    with open(out) as f:
        ours = [float(line) for line in f]
    text = "".join("%.17g %.17g 0\n" % p for p in [(lon0, lat0)] + places)
    result = subprocess.run(["gdaltransform", "-s_srs", "+proj=longlat +datum=WGS84", "-t_srs",
                             "+proj=geocent +datum=WGS84"], input=text, capture_output=True, text=True, check=True)
    xyz = [list(map(float, line.split())) for line in result.stdout.split("\n") if line.strip()]
    centre = xyz[0]
    worst = 0.0
    for p, c in zip(xyz[1:], ours):
        theirs = math.sqrt(sum((p[k] - centre[k]) ** 2 for k in range(3)))
        worst = max(worst, abs(theirs - c))
    print("chords: %d places, largest difference %.3g m (limit 1e-6 m)" % (len(ours), worst))
    return worst <= 1e-6


def main():
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        random.seed(1)
        hi = 37.0
        points = [(float(random.randint(0, 2000)), float(random.randint(0, 2000))) for _ in range(50000)]
        queries = [(float(random.randint(0, 2000)), float(random.randint(0, 2000))) for _ in range(2000)]
        tree = cKDTree(numpy.array(points))
        start = time.time()
        theirs = [set(s) for s in tree.query_ball_point(numpy.array(queries), r=hi)]
        scipy_seconds = time.time() - start
        ours, seconds = ours_sets(folder, points, queries, 5, hi)
        ok &= compare_sets("type 5", ours, theirs, points, queries, hi, 0.0)
        print("  cKDTree %.3f s for the queries; ours %.3f s for the whole process (copy, build, queries)"
              % (scipy_seconds, seconds))

        real = [(random.uniform(0, 2000), random.uniform(0, 2000)) for _ in range(50000)]
        real_queries = [(random.uniform(0, 2000), random.uniform(0, 2000)) for _ in range(2000)]
        theirs = [set(s) for s in cKDTree(numpy.array(real)).query_ball_point(numpy.array(real_queries), r=hi)]
        ours, seconds = ours_sets(folder, real, real_queries, 4, hi)
        cell = grid_cell(real, hi)
        ok &= compare_sets("type 4", ours, theirs, real, real_queries, hi, 2 * cell)
        ok &= chords(folder)
    print("all agree" if ok else "DIFFERENCES FOUND")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
