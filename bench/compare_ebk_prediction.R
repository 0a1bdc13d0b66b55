#!/usr/bin/env Rscript
# The empirical Bayesian prediction of one model of weight 1 against R
# gstat's krige, through bench_ebk_prediction_values:
#  - kinds 1, 2, 6-11 with the kinds' correspondences (1 <-> "Lin" range 0,
#    2 <-> "Pow" exponent a, 6 <-> "Exp" a/3, 9 <-> "Exp" a/ln 2, 7, 8, 10,
#    11 <-> "Mat" a/s with s the exact root of the Matérn level 0.05 or 0.5),
#    formulas ~1 and ~x+y; values and error-free variances (var1.var - nugget)
#    to 1e-9, and to 1e-5 where the engine takes its Matérn scale from its
#    single-precision tables (kinds 7, 9-11, and 8 off the half-integer
#    closed forms);
#  - the regression form about a known mean against simple kriging (beta),
#    values to 1e-6 (its curve is straight to single precision);
#  - Meuse (log zinc) as one subset, leave-one-out: RMSE, RMS standardised
#    error and 90 % coverage of the fitted empirical Bayesian models beside
#    gstat's fitted ordinary kriging.
# Exits with status 1 when a comparison misses its tolerance.
#
#   cmake --build --preset release --target bench_ebk_prediction_values
#   Rscript bench/compare_ebk_prediction.R [path to the driver] [quick]
# (quick: without the Meuse leave-one-out).

suppressPackageStartupMessages({ library(gstat); library(sp) })

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
driver <- if (length(args) >= 1) args[1] else
  file.path(dirname(script_dir), "build", "release", "bench", "bench_ebk_prediction_values")
if (!file.exists(driver)) stop("driver not found: ", driver, " (build bench_ebk_prediction_values)")

run_driver <- function(header, data, locations) {
  input <- c(paste(header, collapse = " "),
             sprintf("%.17g %.17g %.17g", data$x, data$y, data$z),
             if (!is.null(locations)) sprintf("%.17g %.17g", locations$x, locations$y))
  out <- system2(driver, input = input, stdout = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("driver failed with status ", status)
  read.csv(text = out)
}

matern_root <- function(nu, level) {
  f <- function(y) 2^(1 - nu) / gamma(nu) * y^nu * besselK(y, nu) - level
  uniroot(f, c(1e-6, 50), tol = 1e-14)$root
}

set.seed(7)
n <- 40
data <- data.frame(x = runif(n, 0, 100), y = runif(n, 0, 100))
data$z <- 10 + sin(data$x / 30) + cos(data$y / 40) + rnorm(n, 0, 0.3)
locations <- data.frame(x = c(3, 50.5, 97), y = c(-7, 48, 101))
coordinates(data) <- ~x + y
coordinates(locations) <- ~x + y
plain <- as.data.frame(data)
plain_locations <- as.data.frame(locations)

cases <- list(
  list(kind = 1, a = 1, b = 0, nugget = 1, sill = 0.01),
  list(kind = 2, a = 1.4, b = 0, nugget = 1, sill = 0.01),
  list(kind = 6, a = 40, b = 0, nugget = 0.05, sill = 0.5),
  list(kind = 7, a = 30, b = 0, nugget = 0.05, sill = 0.5),
  list(kind = 8, a = 30, b = 1.7, nugget = 0.05, sill = 0.5),
  list(kind = 8, a = 30, b = 1.5, nugget = 0.05, sill = 0.5),
  list(kind = 9, a = 25, b = 0, nugget = 0.05, sill = 0.5),
  list(kind = 10, a = 25, b = 0, nugget = 0.05, sill = 0.5),
  list(kind = 11, a = 25, b = 2.3, nugget = 0.05, sill = 0.5))

failed <- FALSE
report <- function(label, d, tolerance) {
  ok <- is.finite(d) && d <= tolerance
  failed <<- failed || !ok
  cat(sprintf("%-40s max |rel diff| %.3e  (tolerance %g) %s\n", label, d, tolerance, if (ok) "ok" else "FAILED"))
}

for (c in cases) {
  nu <- switch(as.character(c$kind), "7" = 1, "8" = c$b, "10" = 1, "11" = c$b, NA)
  model <- switch(as.character(c$kind),
    "1" = vgm(c$sill, "Lin", 0, c$nugget),
    "2" = vgm(c$sill, "Pow", c$a, c$nugget),
    "6" = vgm(c$sill, "Exp", c$a / 3, c$nugget),
    "9" = vgm(c$sill, "Exp", c$a / log(2), c$nugget),
    vgm(c$sill, "Mat", c$a / matern_root(nu, if (c$kind <= 8) 0.05 else 0.5), c$nugget, kappa = nu))
  # Closed forms (half-integer practical-range smoothness) are exact; the
  # other Matérn scales come from the engine's single-precision tables.
  exact <- c$kind %in% c(1, 2, 6) || (c$kind == 8 && c$b %in% c(0.5, 1.5, 2.5, 3.5))
  tolerance <- if (exact) 1e-9 else 1e-5
  for (trend in c(1, 3)) {
    formula <- if (trend == 1) z ~ 1 else z ~ x + y
    theirs <- krige(formula, data, locations, model = model, debug.level = 0)
    ours <- run_driver(c(c$kind, c$a, c$b, c$nugget, c$sill, trend, 0, n, nrow(plain_locations), 0),
                       plain, plain_locations)
    dv <- max(abs(ours$value - theirs$var1.pred) / abs(theirs$var1.pred))
    ds <- max(abs(ours$se^2 - (theirs$var1.var - c$nugget)) / theirs$var1.var,
              abs(ours$se_nugget^2 - theirs$var1.var) / theirs$var1.var)
    report(sprintf("kind %d a=%g b=%g %s value", c$kind, c$a, c$b, deparse(formula)), dv, tolerance)
    report(sprintf("kind %d a=%g b=%g %s variance", c$kind, c$a, c$b, deparse(formula)), ds, tolerance)
  }
}

# The regression form: simple kriging about the known mean.
beta <- 10.2
model <- vgm(0.5, "Exp", 40 / 3, 0.05)
theirs <- krige(z ~ 1, data, locations, model = model, beta = beta, debug.level = 0)
ours <- run_driver(c(6, 40, 0, 0.05, 0.5, 1, 1, n, nrow(plain_locations), beta), plain, plain_locations)
report("regression form vs simple kriging", max(abs(ours$value - theirs$var1.pred) / abs(theirs$var1.pred)), 1e-6)

if (length(args) >= 2 && args[2] == "quick") quit(status = if (failed) 1 else 0)

# Meuse as one subset, leave-one-out.
data(meuse)
meuse_plain <- data.frame(x = meuse$x, y = meuse$y, z = log(meuse$zinc))
ebk <- run_driver(c(6, 0, 0, 0, 0, 1, 2, nrow(meuse_plain), 0, 0), meuse_plain, NULL)
coordinates(meuse) <- ~x + y
fitted <- fit.variogram(variogram(log(zinc) ~ 1, meuse), vgm(1, "Exp", 300, 1))
cv <- krige.cv(log(zinc) ~ 1, meuse, model = fitted, verbose = FALSE)
z <- meuse_plain$z
summary_line <- function(label, pred, se, lo, hi) {
  cat(sprintf("%-28s RMSE %.4f  RMS standardised %.4f  90%% coverage %.3f\n", label,
              sqrt(mean((pred - z)^2)), sqrt(mean(((pred - z) / se)^2)), mean(z >= lo & z <= hi)))
}
cat("Meuse log(zinc), leave-one-out:\n")
summary_line("empirical Bayesian (kind 6)", ebk$value, ebk$se, ebk$q05, ebk$q95)
summary_line("gstat ordinary kriging", cv$var1.pred, sqrt(cv$var1.var),
             cv$var1.pred - qnorm(0.95) * sqrt(cv$var1.var), cv$var1.pred + qnorm(0.95) * sqrt(cv$var1.var))
quit(status = if (failed) 1 else 0)
