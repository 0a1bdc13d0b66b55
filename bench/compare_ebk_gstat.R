#!/usr/bin/env Rscript
# Empirical Bayesian kriging against R gstat, which has no EBK of its own:
#  - accuracy: on simulated Gaussian fields (1,000 points on the unit
#    square, exponential covariance of partial sill 1, nugget 0.1, practical
#    range a = 1/3; Cholesky of the covariance, fixed seeds) the leave-one-out
#    RMSE of the example host's --model ebk (kind 6, 16 neighbours) lies
#    within 5 % of gstat's krige.cv with the true model vgm(1, "Exp", a/3,
#    0.1) and nmax 16; the host's RMS standardised error is printed beside;
#  - lag classes: the data as one subset without transformation, on a
#    lattice whose pair distances all lie more than one bin (2^(1/64), 1.09 %)
#    off the twelve class bounds: the subset's classes (through
#    bench_ebk_lag_classes) have gstat variogram's pair counts and, to 1e-6
#    relative, its semivariances;
#  - timing (not a check): gstat's fit.variogram + krige (nmax 16) of a
#    100 x 100 grid from 10,000 points, the reference of bench_ebk_build's
#    build-and-grid case.
# Exits with status 1 when a check misses its tolerance.
#
#   cmake --build --preset release --target qeengine_host bench_ebk_lag_classes
#   Rscript bench/compare_ebk_gstat.R [build folder] [quick]
# (quick: one field instead of three and no timing).

suppressPackageStartupMessages({ library(gstat); library(sp) })

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
build <- if (length(args) >= 1) args[1] else file.path(dirname(script_dir), "build", "release")
quick <- length(args) >= 2 && args[2] == "quick"
host <- file.path(build, "examples", "qeengine_host")
driver <- file.path(build, "bench", "bench_ebk_lag_classes")
for (program in c(host, driver)) if (!file.exists(program)) stop("not found: ", program)

work <- tempfile("ebk_gstat")
dir.create(work)
Sys.setenv(QE_TMP = work)  # the host's saved builds stay out of the user's folder
failed <- FALSE
report <- function(ok, text) {
  cat(text, if (ok) " ok\n" else " FAILED\n", sep = "")
  if (!ok) failed <<- TRUE
}

# The field of the tests' support: exponential covariance, white nugget.
simulate_field <- function(n, a, nugget, sill, seed) {
  set.seed(seed)
  p <- data.frame(x = runif(n), y = runif(n))
  d <- as.matrix(dist(p))
  l <- t(chol(sill * exp(-3 * d / a)))
  p$z <- as.vector(l %*% rnorm(n)) + rnorm(n, 0, sqrt(nugget))
  p
}

host_cross_validation <- function(points) {
  csv <- file.path(work, "points.csv")
  write.csv(points, csv, row.names = FALSE)
  out <- system2(host, c("--model", "ebk", "--semivariogram", "6", "--neighbours", "16", "--cells", "10",
                         "--quiet", "--output", file.path(work, "grid.csv"), csv), stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("the host failed with status ", status, ":\n", paste(out, collapse = "\n"))
  number <- function(caption) {
    line <- grep(caption, out, value = TRUE, ignore.case = TRUE)[1]
    as.numeric(sub(".* ([-+0-9.eE]+)$", "\\1", line))
  }
  c(rmse = number("^ *Root[- ]Mean[- ]Square *[-0-9]"), rmss = number("Root[- ]Mean[- ]Square Standardi[sz]ed"))
}

# 1. Accuracy on simulated fields.
a <- 1 / 3
seeds <- if (quick) 11 else c(11, 12, 13)
for (seed in seeds) {
  points <- simulate_field(1000, a, 0.1, 1, seed)
  ours <- host_cross_validation(points)
  sp_points <- points
  coordinates(sp_points) <- ~x + y
  cv <- krige.cv(z ~ 1, sp_points, model = vgm(1, "Exp", a / 3, 0.1), nmax = 16, verbose = FALSE)
  theirs <- sqrt(mean(cv$residual^2))
  ratio <- ours[["rmse"]] / theirs
  report(abs(ratio - 1) <= 0.05,
         sprintf("field seed %d: EBK RMSE %.5f (RMS standardised %.4f), krige.cv true model %.5f, ratio %.4f",
                 seed, ours[["rmse"]], ours[["rmss"]], theirs, ratio))
}

# 2. Lag classes of one subset. On an integer lattice the pair distances
# are square roots of integers; the class width w is chosen so that every
# distance lies more than a bin from every multiple of w.
side <- 9
lattice <- expand.grid(x = 0:(side - 1), y = 0:(side - 1))
set.seed(5)
lattice$z <- rnorm(nrow(lattice), 10, 2)
distances <- unique(sqrt(outer(0:(side - 1), 0:(side - 1), function(i, j) i^2 + j^2)))
bin <- 2^(1 / 64)
clear_of_bounds <- function(w) {
  bounds <- w * (1:12)
  all(sapply(distances[distances > 0], function(d) all(d > bounds * bin | d < bounds / bin)))
}
candidates <- seq(0.4, 0.9, by = 0.0005)
width <- candidates[which(sapply(candidates, clear_of_bounds))[1]]
if (is.na(width)) stop("no class width clear of the lattice distances")
max_lag <- 12 * width
input <- c(sprintf("%d %.17g", nrow(lattice), max_lag), sprintf("%.17g %.17g %.17g", lattice$x, lattice$y, lattice$z))
out <- system2(driver, input = input, stdout = TRUE)
status <- attr(out, "status")
if (!is.null(status) && status != 0) stop("bench_ebk_lag_classes failed with status ", status)
ours <- read.csv(text = out)
sp_lattice <- lattice
coordinates(sp_lattice) <- ~x + y
theirs <- variogram(z ~ 1, sp_lattice, boundaries = width * (0:12))
# gstat leaves out the classes without pairs (and the zero distance).
theirs$class <- findInterval(theirs$dist, width * (0:12))
mine <- ours[ours$weight > 0, ]
merged <- merge(mine, as.data.frame(theirs), by = "class")
same_classes <- nrow(merged) == nrow(mine) && nrow(merged) == nrow(theirs)
counts_equal <- same_classes && all(merged$weight == merged$np)
gamma_difference <- if (same_classes) max(abs(merged$gamma.x - merged$gamma.y) / merged$gamma.y) else Inf
report(counts_equal && gamma_difference <= 1e-6,
       sprintf("lag classes of one subset (width %.4f): %d classes, counts %s, largest relative gamma difference %.2e",
               width, nrow(mine), if (counts_equal) "equal" else "DIFFER", gamma_difference))

# 3. gstat's time for the build-and-grid goal of bench_ebk_build.
if (!quick) {
  # A Cholesky of 10^4 points is slow in R; the timing needs no exact field.
  set.seed(22)
  big <- data.frame(x = runif(10000), y = runif(10000))
  big$z <- sin(big$x * 9) + cos(big$y * 7) + rnorm(10000, 0, 0.3)
  coordinates(big) <- ~x + y
  grid <- expand.grid(x = (0:99 + 0.5) / 100, y = (0:99 + 0.5) / 100)
  coordinates(grid) <- ~x + y
  seconds <- system.time({
    # The smooth surface is no exponential field: the fit may stop at its
    # iteration limit, which changes little of its time.
    fitted <- suppressWarnings(fit.variogram(variogram(z ~ 1, big), vgm(1, "Exp", 0.2, 0.1)))
    predicted <- krige(z ~ 1, big, grid, model = fitted, nmax = 16, debug.level = 0)
  })[["elapsed"]]
  cat(sprintf("gstat fit.variogram + krige (nmax 16), 10^4 points, 100 x 100 grid: %.2f s elapsed\n", seconds))
}

unlink(work, recursive = TRUE)
quit(status = if (failed) 1 else 0)
