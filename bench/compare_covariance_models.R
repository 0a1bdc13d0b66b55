#!/usr/bin/env Rscript
# The engine's covariance models and trend residuals against R's gstat and
# fields, on the lags that bench_covariance_model_values prints (the pairwise
# distances of 30 fixed points, plus 0 and 0.05, 0.5 and 1 times the range):
#  - exponential exp(-3h/a)        <-> gstat vgm(1, "Exp", a/3) covariance, 1e-14;
#  - Matérn closed forms, nu = 0.5, 1.5, 2.5, 3.5, practical range and
#    half-value scale (factor s = |C_nu| or |c_nu|)
#                                  <-> fields::Matern(h, range = a/s, smoothness = nu), 1e-14,
#                                      and gstat vgm(1, "Mat", a/s, kappa = nu), 1e-12;
#  - Matérn at general nu, both scalings (s the widened table factor)
#                                  <-> fields::Matern(h, range = a/s, smoothness = nu), 1e-12
#                                      (positive lags; fields moves a zero lag to 1e-10,
#                                      so the zero lag is checked against 1 exactly);
#  - power -h^p                    <-> minus gstat vgm(1, "Pow", p), 1e-14;
#  - Q^T Q x of the reflection chain of an orthonormal trend design
#                                  <-> residuals(lm(x ~ X - 1)), 1e-12.
# Differences are absolute. Prints the largest difference per group and exits
# with status 1 when any group misses its tolerance.
#
# Build the driver first:
#   cmake --preset release && cmake --build --preset release --target bench_covariance_model_values
# then: Rscript bench/compare_covariance_models.R [path to the driver]

suppressPackageStartupMessages({
  library(gstat)
  library(fields)
})

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
driver <- if (length(args) >= 1) args[1] else
  file.path(dirname(script_dir), "build", "release", "bench", "bench_covariance_model_values")
if (!file.exists(driver)) stop("driver not found: ", driver, " (build bench_covariance_model_values)")

read_driver <- function(mode) {
  read.csv(text = system2(driver, mode, stdout = TRUE), stringsAsFactors = FALSE)
}

results <- data.frame(check = character(), n = integer(), max_abs = numeric(), tolerance = numeric())
record <- function(check, ours, theirs, tolerance) {
  stopifnot(length(ours) == length(theirs), all(is.finite(theirs)))
  results[nrow(results) + 1, ] <<- list(check, length(ours), max(abs(ours - theirs)), tolerance)
}

gstat_covariance <- function(model, h) {
  variogramLine(model, dist_vector = h, covariance = TRUE)$gamma
}
gstat_variogram <- function(model, h) {
  variogramLine(model, dist_vector = h, covariance = FALSE)$gamma
}

models <- read_driver("models")
closed <- c(0.5, 1.5, 2.5, 3.5)

e <- models[models$family == "exponential", ]
record("exponential vs gstat Exp", e$value, gstat_covariance(vgm(1, "Exp", e$a[1] / 3), e$h), 1e-14)

for (family in c("matern_range", "matern_scale")) {
  m <- models[models$family == family, ]
  for (nu in unique(m$parameter)) {
    g <- m[m$parameter == nu, ]
    range <- g$a[1] / g$s[1]
    theirs <- fields::Matern(g$h, range = range, smoothness = nu)
    if (nu %in% closed) {
      record(sprintf("%s nu=%g vs fields", family, nu), g$value, theirs, 1e-14)
      record(sprintf("%s nu=%g vs gstat Mat", family, nu), g$value,
             gstat_covariance(vgm(1, "Mat", range, kappa = nu), g$h), 1e-12)
    } else {
      # fields evaluates a zero lag at 1e-10, which for small nu is 1 - O(1e-6):
      # compare the positive lags with it and the zero lag with 1 itself.
      positive <- g$h > 0
      record(sprintf("%s nu=%g (general) vs fields", family, nu), g$value[positive], theirs[positive], 1e-12)
      record(sprintf("%s nu=%g (general) at h=0 vs 1", family, nu), g$value[!positive], 1, 0)
    }
  }
}

p <- models[models$family == "power", ]
for (exponent in unique(p$parameter)) {
  g <- p[p$parameter == exponent, ]
  record(sprintf("power p=%g vs -gstat Pow", exponent), g$value,
         -gstat_variogram(vgm(1, "Pow", exponent), g$h), 1e-14)
}

chain <- read_driver("chain")
X <- as.matrix(chain[, grep("^X", names(chain))])
record("chain Q^T Q x vs lm residuals", chain$residual, unname(residuals(lm(chain$x ~ X - 1))), 1e-12)

results$ok <- results$max_abs <= results$tolerance
results$max_abs <- sprintf("%.3g", results$max_abs)
print(results, row.names = FALSE)
if (!all(results$ok)) {
  cat("Some checks miss their tolerance.\n")
  quit(status = 1)
}
cat("All checks within tolerance.\n")
