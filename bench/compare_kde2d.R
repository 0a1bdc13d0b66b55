#!/usr/bin/env Rscript
# The diffusion kernel's density without barriers through the example host
# against R's MASS::kde2d, on one machine, in one run:
#  - the host (--model diffusion --density --bandwidth w) writes the grid of
#    the density of N unit records: sum of the spread weights per unit area,
#    in open country a Gaussian of sd w / sqrt(2) around each record;
#  - kde2d(x, y, h = 2 sqrt(2) w) (its normal sd is h / 4, the same), divided
#    by the count, evaluated at the same nodes; N times it is the host's.
# The records sit at the centres of the kernel's lattice cells (size
# sqrt(3 w^2 / (4 n)) for n walk steps), where the walk starts exactly at
# the record. Checks every node to 2 % of the peak (the walk of n = 100
# steps and the local fit of the lattice are within that of the Gaussian)
# and prints the largest difference and the seconds of both and their
# ratio: the host's whole run (reading, processing, leave-one-out, grid and
# writing) against kde2d's. Exits with status 1 when the tolerance is missed.
#
# Build the host first:
#   cmake --preset release && cmake --build --preset release --target qeengine_host
# then: Rscript bench/compare_kde2d.R [records (default 400)] [bandwidth (default 2)] [path to the host]

suppressPackageStartupMessages(library(MASS))

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
N <- if (length(args) >= 1) as.integer(args[1]) else 400L
w <- if (length(args) >= 2) as.numeric(args[2]) else 2
host <- if (length(args) >= 3) args[3] else
  file.path(dirname(script_dir), "build", "release", "examples", "qeengine_host")
if (!file.exists(host)) stop("host not found: ", host, " (build qeengine_host)")
steps <- 100L
cell <- sqrt(3 * (w^2 / 2) / (2 * steps))

folder <- tempfile("qe-kde2d-")
dir.create(folder)
Sys.setenv(QE_TMP = folder)
set.seed(11)
# Cell centres over about 25 bandwidths a side, clustered so the density has
# structure: two blobs and a uniform background.
side <- ceiling(25 * w / cell)
pick <- function(n, centre, spread) pmin(pmax(round(rnorm(n, centre, spread)), 0), side)
k <- floor(N / 3)
cx <- c(pick(k, side * 0.3, side * 0.08), pick(k, side * 0.7, side * 0.12), sample(0:side, N - 2 * k, TRUE))
cy <- c(pick(k, side * 0.4, side * 0.1), pick(k, side * 0.6, side * 0.06), sample(0:side, N - 2 * k, TRUE))
x <- (cx + 0.5) * cell
y <- (cy + 0.5) * cell
points <- file.path(folder, "points.csv")
write.csv(data.frame(x = sprintf("%.17g", x), y = sprintf("%.17g", y), value = 1), points, row.names = FALSE,
          quote = FALSE)

grid <- file.path(folder, "grid.csv")
spacing <- w / 4
host_seconds <- system.time(
  out <- system2(host, c(points, "--model", "diffusion", "--density", "--bandwidth", w, "--iterations", steps,
                         "--cell-size", spacing, "--output", grid), stdout = TRUE, stderr = TRUE)
)[["elapsed"]]
status <- attr(out, "status")
if (!is.null(status) && status != 0) stop("the host failed:\n", paste(out, collapse = "\n"))
g <- read.csv(grid)
gx <- sort(unique(g$x))
gy <- sort(unique(g$y))

peer_seconds <- system.time(
  kde <- kde2d(x, y, h = 2 * sqrt(2) * w, n = c(length(gx), length(gy)), lims = c(range(gx), range(gy)))
)[["elapsed"]]
# kde$z[i, j] is at (kde$x[i], kde$y[j]); the host's rows by x and y.
peer <- N * kde$z[cbind(match(g$x, gx), match(g$y, gy))]
stopifnot(max(abs(kde$x - gx)) < 1e-9 * max(abs(gx)), max(abs(kde$y - gy)) < 1e-9 * max(abs(gy)))
peak <- max(peer)
worst <- max(abs(g$value - peer)) / peak
cat(sprintf("%d records, bandwidth %g, %d steps, %d x %d nodes of %g\n", N, w, steps, length(gx), length(gy),
            spacing))
cat(sprintf("largest difference %.4f of the peak %.6g (tolerance 0.02)\n", worst, peak))
cat(sprintf("seconds: host %.3f (whole run), kde2d %.3f, ratio %.1f\n", host_seconds, peer_seconds,
            host_seconds / max(peer_seconds, 1e-3)))
unlink(folder, recursive = TRUE)
if (worst > 0.02) quit(status = 1)
