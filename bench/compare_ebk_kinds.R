#!/usr/bin/env Rscript
# The plain semivariograms of the empirical Bayesian model kinds against R
# gstat's variogramLine, on the lags that bench_ebk_kind_values prints:
#  - kind 1 linear h                 <-> vgm(1, "Lin", 0), 1e-9;
#  - kind 2 power h^a                <-> vgm(1, "Pow", a) (range = exponent), 1e-9;
#  - kind 6 exponential 1 - e^(-3h/a) <-> vgm(1, "Exp", a/3), 1e-9;
#  - kind 9 (Matérn 0.5, half value) <-> vgm(1, "Exp", a/ln 2), 1e-5 (table factor);
#  - kinds 7, 8, 10, 11 (Matérn)     <-> vgm(1, "Mat", a/s, kappa = nu) with s the engine's
#                                       practical-range or half-value table factor, 1e-9.
# Differences are absolute (the values lie in [0, 1] for the bounded kinds).
# Prints the largest difference per kind and exits with status 1 when any
# kind misses its tolerance.
#
# Build the driver first:
#   cmake --preset release && cmake --build --preset release --target bench_ebk_kind_values
# then: Rscript bench/compare_ebk_kinds.R [path to the driver]

suppressPackageStartupMessages(library(gstat))

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
driver <- if (length(args) >= 1) args[1] else
  file.path(dirname(script_dir), "build", "release", "bench", "bench_ebk_kind_values")
if (!file.exists(driver)) stop("driver not found: ", driver, " (build bench_ebk_kind_values)")

values <- read.csv(text = system2(driver, stdout = TRUE), stringsAsFactors = FALSE)
failed <- FALSE
for (key in unique(paste(values$kind, values$a, values$b))) {
  v <- values[paste(values$kind, values$a, values$b) == key, ]
  kind <- v$kind[1]; a <- v$a[1]; b <- v$b[1]; s <- v$s[1]
  nu <- switch(as.character(kind), "7" = 1, "8" = b, "9" = 0.5, "10" = 1, "11" = b, NA)
  model <- switch(as.character(kind),
    "1" = vgm(1, "Lin", 0),
    "2" = vgm(1, "Pow", a),
    "6" = vgm(1, "Exp", a / 3),
    "9" = vgm(1, "Exp", a / log(2)),
    vgm(1, "Mat", a / s, kappa = nu))
  tolerance <- if (kind == 9) 1e-5 else 1e-9
  theirs <- variogramLine(model, dist_vector = v$h)$gamma
  d <- max(abs(v$value - theirs))
  ok <- d <= tolerance
  failed <- failed || !ok
  cat(sprintf("kind %2d a=%-4g b=%-4g  max |diff| %.3e  (tolerance %g) %s\n", kind, a, b, d, tolerance,
              if (ok) "ok" else "FAILED"))
}
quit(status = if (failed) 1 else 0)
