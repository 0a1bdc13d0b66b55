#!/usr/bin/env Rscript
# Global polynomial interpolation through the example host against R's gstat
# trend surfaces, on one machine, in one run:
#  - the host (--model gpi --power p) writes the grid of the surface and its
#    standard error sqrt(sigma^2 q) and prints the residual variance sigma^2;
#  - gstat(formula = z ~ 1, locations = ~x+y, degree = p), without a
#    variogram, predicts at the same nodes with the variance sigma^2 (1 + q);
# for p = 1, 2, 3. Checks predictions and variances node by node (1e-9
# relative) and prints the seconds of both and their ratio: the host's grid
# step from --times, gstat's fit and prediction from system.time. Exits with
# status 1 when a tolerance is missed.
#
# Build the host first:
#   cmake --preset release && cmake --build --preset release --target qeengine_host
# then: Rscript bench/compare_gpi.R [points (default 1000000)] [cells (default 1025)] [path to the host]

suppressPackageStartupMessages(library(gstat))

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
n <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
cells <- if (length(args) >= 2) as.integer(args[2]) else 1025L
host <- if (length(args) >= 3) args[3] else
  file.path(dirname(script_dir), "build", "release", "examples", "qeengine_host")
if (!file.exists(host)) stop("host not found: ", host, " (build qeengine_host)")

folder <- tempfile("qe-gpi-")
dir.create(folder)
points <- file.path(folder, "points.csv")
system2(host, c("--generate", points, n), stdout = FALSE)
d <- read.csv(points, header = FALSE, col.names = c("x", "y", "z"))
if (is.na(suppressWarnings(as.numeric(d$x[1])))) d <- d[-1, ]
d[] <- lapply(d, as.numeric)

failed <- FALSE
for (p in 1:3) {
  grid <- file.path(folder, sprintf("grid%d.csv", p))
  out <- system2(host, c(points, "--model", "gpi", "--power", p, "--cells", cells, "--output", grid,
                         "--times", "--quiet"), stdout = TRUE)
  sigma2 <- as.numeric(sub("^Residual variance: ", "", grep("^Residual variance: ", out, value = TRUE)))
  ours_s <- as.numeric(sub(".*grid ([0-9.]+).*", "\\1", grep("^Times", out, value = TRUE)))
  g <- read.csv(grid)
  t <- system.time({
    m <- gstat(formula = z ~ 1, locations = ~x+y, data = d, degree = p)
    r <- predict(m, newdata = g[, c("x", "y")], debug.level = 0)
  })[["elapsed"]]
  value_diff <- max(abs(g$value - r$var1.pred) / pmax(abs(r$var1.pred), 1e-300))
  variance_diff <- max(abs(sigma2 + g$standard_error^2 - r$var1.var) / r$var1.var)
  cat(sprintf("power %d: %d nodes; prediction %.2e, variance %.2e relative; host grid %.3f s, gstat %.3f s (%.1f x)\n",
              p, nrow(g), value_diff, variance_diff, ours_s, t, t / ours_s))
  if (!(value_diff <= 1e-9 && variance_diff <= 1e-9)) failed <- TRUE
}
unlink(folder, recursive = TRUE)
if (failed) {
  cat("a tolerance was missed\n")
  quit(status = 1)
}
