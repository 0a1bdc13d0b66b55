#!/usr/bin/python3
"""Radial basis functions against SciPy's RBFInterpolator, on one core, in one run.

Generates one data set with the example host, predicts the same grid with
  - our example host (--model rbf, --threads 1, the k nearest), and
  - SciPy: RBFInterpolator(degree=0, smoothing=0, neighbors=k), the same
    system: multiquadric and inverse_multiquadric with epsilon = 1/kappa,
    thin_plate_spline with epsilon = kappa,
checks that the predictions agree node by node (relative to max |z|) and
prints the seconds and the ratios for k = 16, 32, 64. Our seconds are the
grid step of the host's --times; SciPy's are the evaluation call (the
fitting of a neighbours interpolator only stores the points).

Needs Debian's python3-scipy (run with /usr/bin/python3). Build the host
first:
  cmake --preset release && cmake --build --preset release --target qeengine_host
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.interpolate import RBFInterpolator  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNELS = {"mq": ("multiquadric", True), "imq": ("inverse_multiquadric", True), "tps": ("thin_plate_spline", False)}


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True)


def read_csv(path, columns):
    data = np.genfromtxt(path, delimiter=",", skip_header=1)
    return data[:, :columns]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default=os.path.join(ROOT, "build/release/examples/qeengine_host"))
    parser.add_argument("--points", type=int, default=20000)
    parser.add_argument("--cells", type=int, default=200, help="grid nodes along the longer side")
    parser.add_argument("--kernels", default="mq,imq,tps")
    args = parser.parse_args()
    if not os.access(args.host, os.X_OK):
        sys.exit("build the example host first: " + args.host)
    with tempfile.TemporaryDirectory() as folder:
        points_path = os.path.join(folder, "points.csv")
        run([args.host, "--generate", points_path, str(args.points)])
        points = read_csv(points_path, 3)
        xy, z = points[:, :2], points[:, 2]
        extent = xy.max(axis=0) - xy.min(axis=0)
        spacing = float(np.sqrt(extent[0] * extent[1] / len(z)))
        zmax = float(np.abs(z).max())
        print(f"{len(z)} points, spacing {spacing:.4g}, grid of {args.cells} nodes along the longer side, one core")
        print(f"{'kernel':>6} {'k':>4} {'ours s':>9} {'scipy s':>9} {'ratio':>7} {'worst |diff|/max|z|':>20}")
        for name in args.kernels.split(","):
            scipy_kernel, reciprocal = KERNELS[name]
            kappa = spacing
            for k in (16, 32, 64):
                grid_path = os.path.join(folder, "grid.csv")
                out = run([args.host, points_path, "--model", "rbf", "--kernel", name, "--kappa", repr(kappa),
                           "--neighbours", str(k), "--cells", str(args.cells), "--threads", "1", "--times",
                           "--quiet", "--output", grid_path]).stdout
                ours = float(re.search(r"grid ([0-9.]+)", out).group(1))
                grid = read_csv(grid_path, 3)
                f = RBFInterpolator(xy, z, kernel=scipy_kernel, epsilon=1.0 / kappa if reciprocal else kappa,
                                    degree=0, smoothing=0.0, neighbors=k)
                start = time.perf_counter()
                theirs = f(grid[:, :2])
                seconds = time.perf_counter() - start
                worst = float(np.nanmax(np.abs(theirs - grid[:, 2]))) / zmax
                print(f"{name:>6} {k:>4} {ours:9.3f} {seconds:9.3f} {seconds / ours:7.1f} {worst:20.2e}")


if __name__ == "__main__":
    main()
