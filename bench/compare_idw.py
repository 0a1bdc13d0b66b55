#!/usr/bin/env python3
"""Inverse distance weighting against other packages, on one machine, in one run.

Generates one data set with the example host, predicts the same grid with
  - our example host (all workers, then one worker),
  - R's gstat: idw(z ~ 1, nmax = k, idp = p), when R and gstat are installed,
  - GDAL's gdal_grid: invdistnn (power p, max_points k, a radius that holds
    every point), when gdal-bin is installed,
checks that the predictions agree node by node, and prints the seconds and
the ratios. Only the prediction of the grid is compared: our grid seconds
come from the host's --times, gstat's from system.time around idw(), and
gdal_grid's are the whole process (it has no other clock; it reads its few
megabytes of points in a fraction of a second).

Uses only the Python standard library. Build the host first:
  cmake --preset release && cmake --build --preset release --target qeengine_host
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def read_grid(path):
    """Our grid CSV: a list of (x, y, value or None)."""
    nodes = []
    with open(path) as f:
        next(f)
        for line in f:
            x, y, v = line.rstrip("\n").split(",")
            nodes.append((float(x), float(y), float(v) if v else None))
    return nodes


def grid_layout(nodes):
    """First node, spacing and node counts of our grid (rows of equal y)."""
    x0, y0 = nodes[0][0], nodes[0][1]
    nx = 1
    while nx < len(nodes) and nodes[nx][1] == y0:
        nx += 1
    ny = len(nodes) // nx
    cell = (nodes[nx - 1][0] - x0) / (nx - 1)
    return x0, y0, cell, nx, ny


def worst_difference(ours, theirs):
    """Largest relative difference over nodes where both have a value, and the
    number of nodes where only one has."""
    worst, mismatched = 0.0, 0
    for a, b in zip(ours, theirs):
        if a is None or b is None or math.isnan(b):
            mismatched += (a is None) != (b is None or math.isnan(b))
            continue
        worst = max(worst, abs(a - b) / max(abs(a), 1e-300))
    return worst, mismatched


def run_ours(host, points, grid_out, args, threads=None):
    command = [host, points, "--cells", str(args.grid), "--neighbours", str(args.k), "--power", str(args.power),
               "--output", grid_out, "--times", "--quiet"]
    if threads is not None:
        command += ["--threads", str(threads)]
    out = run(command).stdout
    seconds = float(re.search(r"grid ([0-9.]+)", out).group(1))
    return seconds, out


def run_gstat(folder, points, ours_csv, args):
    if shutil.which("Rscript") is None:
        print("gstat: Rscript is not installed; skipped (Debian: apt-get install r-cran-gstat)")
        return None
    probe = subprocess.run(["Rscript", "-e", "library(gstat); library(sp)"], capture_output=True)
    if probe.returncode != 0:
        print("gstat: the R packages gstat and sp are not installed; skipped (Debian: apt-get install r-cran-gstat)")
        return None
    script = os.path.join(folder, "idw.R")
    out = os.path.join(folder, "gstat.txt")
    with open(script, "w") as f:
        f.write(f"""suppressMessages(library(gstat)); suppressMessages(library(sp))
d <- read.csv('{points}'); coordinates(d) <- ~x+y
g <- read.csv('{ours_csv}')[, c('x', 'y')]; coordinates(g) <- ~x+y
t <- system.time(p <- idw(value ~ 1, d, g, nmax = {args.k}, idp = {args.power}, debug.level = 0))
writeLines(sprintf('%.6f', t[['elapsed']]), '{out}.time')
writeLines(sprintf('%.17g', p$var1.pred), '{out}')
""")
    run(["Rscript", script])
    with open(out + ".time") as f:
        seconds = float(f.read())
    with open(out) as f:
        values = [float(v) if v.strip() not in ("NA", "NaN") else None for v in f]
    return seconds, values


def run_gdal(folder, points, nodes, args):
    if shutil.which("gdal_grid") is None or shutil.which("gdal_translate") is None:
        print("gdal_grid: not installed; skipped (Debian: apt-get install gdal-bin)")
        return None
    x0, y0, cell, nx, ny = grid_layout(nodes)
    vrt = os.path.join(folder, "points.vrt")
    with open(vrt, "w") as f:
        f.write(f"""<OGRVRTDataSource><OGRVRTLayer name="points"><SrcDataSource>{points}</SrcDataSource>
<GeometryType>wkbPoint</GeometryType>
<GeometryField encoding="PointFromColumns" x="x" y="y" z="value"/></OGRVRTLayer></OGRVRTDataSource>
""")
    # Pixel centres on our nodes. gdal_grid gathers every point within the
    # radius before it keeps the nearest, so the radius is what holds about
    # 16 k points at the data's mean density (4 k at a corner); a node with
    # fewer than k inside would show as a disagreement.
    area = (cell * (nx - 1)) * (cell * (ny - 1))
    radius = 4.0 * math.sqrt(args.k * area / (math.pi * args.points))
    tif = os.path.join(folder, "gdal.tif")
    command = ["gdal_grid", "-q", "--config", "GDAL_NUM_THREADS", "ALL_CPUS", "-zfield", "value",
               "-a", f"invdistnn:power={args.power}:smoothing=0:radius={radius}:max_points={args.k}:min_points=1:"
                     "nodata=nan",
               "-txe", repr(x0 - cell / 2), repr(x0 + (nx - 0.5) * cell),
               "-tye", repr(y0 - cell / 2), repr(y0 + (ny - 0.5) * cell),
               "-outsize", str(nx), str(ny), "-ot", "Float64", "-of", "GTiff", vrt, tif]
    start = time.monotonic()
    run(command)
    seconds = time.monotonic() - start
    xyz = os.path.join(folder, "gdal.xyz")
    run(["gdal_translate", "-q", "-of", "XYZ", "-co", "SIGNIFICANT_DIGITS=17", tif, xyz])
    values = [None] * (nx * ny)
    with open(xyz) as f:
        for line in f:
            x, y, v = line.split()
            i, j = round((float(x) - x0) / cell), round((float(y) - y0) / cell)
            values[j * nx + i] = float(v)
    return seconds, values


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=100000, help="data points (default 100000)")
    parser.add_argument("--grid", type=int, default=1025, help="grid nodes along the longer side (default 1025)")
    parser.add_argument("--k", type=int, default=15, help="nearest points used (default 15)")
    parser.add_argument("--power", type=float, default=2.0, help="power (default 2)")
    parser.add_argument("--host", default=os.path.join(ROOT, "build/release/examples/qeengine_host"))
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()
    if not os.access(args.host, os.X_OK):
        sys.exit(f"{args.host} is not built; run: cmake --preset release && "
                 "cmake --build --preset release --target qeengine_host")

    folder = tempfile.mkdtemp(prefix="qe-compare-idw-")
    try:
        points = os.path.join(folder, "points.csv")
        run([args.host, "--generate", points, str(args.points)])
        ours_csv = os.path.join(folder, "ours.csv")
        ours, summary = run_ours(args.host, points, ours_csv, args)
        ours_one, _ = run_ours(args.host, points, os.path.join(folder, "ours1.csv"), args, threads=1)
        nodes = read_grid(ours_csv)
        ours_values = [v for _, _, v in nodes]
        print(f"{args.points} points, {len(nodes)} grid nodes, k = {args.k}, power {args.power:g}")
        print(summary.rstrip())
        print()
        print(f"{'':22} {'seconds':>9} {'ratio':>8} {'ratio 1w':>9}  agreement with ours")

        def row(name, seconds, agreement=None):
            text = ""
            if agreement is not None:
                text = f"max relative difference {agreement[0]:.2e}, {agreement[1]} nodes valued by one only"
            print(f"{name:22} {seconds:9.3f} {seconds / ours:8.1f} {seconds / ours_one:9.1f}  {text}", flush=True)

        row("ours (all workers)", ours)
        row("ours (one worker)", ours_one)
        rows = []
        for name, tool in (("gstat idw", lambda: run_gstat(folder, points, ours_csv, args)),
                           ("gdal_grid invdistnn", lambda: run_gdal(folder, points, nodes, args))):
            try:
                result = tool()
            except subprocess.CalledProcessError as e:
                print(f"{name}: failed ({e.returncode}): {e.stderr.strip()[:300]}")
                continue
            if result is not None:
                rows.append((name, result[0], worst_difference(ours_values, result[1])))
                row(*rows[-1])
        print("ratio: their seconds / ours on all workers; ratio 1w: / ours on one worker")
        failed = [name for name, _, a in rows if a is not None and name.startswith("gstat") and
                  (a[0] > 1e-9 or a[1] != 0)]
        if failed:
            print("DISAGREEMENT: " + ", ".join(failed))
            return 1
        return 0
    finally:
        if args.keep:
            print(f"files kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
