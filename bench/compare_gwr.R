#!/usr/bin/env Rscript
# The engine's geographically weighted regression against R's lm.wfit run at
# every location with the same weights (no GWR package is in Debian): on the
# 300 records that bench_gwr_values prints, for four neighbourhoods in the
# usual kernel definitions (b the bandwidth, d the distance):
#  - bisquare (1 - (d/b)^2)^2 for d < b, b = 35      <-> kernel 3, h = b, radius b;
#  - gaussian exp(-(d/b)^2 / 2), b = 15              <-> kernel 2, h = sqrt(2) b;
#  - exponential exp(-d/b), b = 12                   <-> kernel 1, h = b;
#  - adaptive bisquare of the 40 nearest (b the 40th
#    nearest distance, so that one weighs 0)        <-> kernel 3, parameter NaN, 40 nearest.
# Checks, relative to the largest magnitude of each group: the coefficients
# and the hat values S_ii at every record, the leave-one-out error
# mean((y - yhat_-i)^2) and AICc = n ln(RSS/n) + n ln(2 pi) + n (n + tr S) /
# (n - 2 - tr S); 1e-9. Prints the largest difference per check and exits
# with status 1 when any check misses its tolerance.
#
# Build the driver first:
#   cmake --preset release && cmake --build --preset release --target bench_gwr_values
# then: Rscript bench/compare_gwr.R [path to the driver]

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
driver <- if (length(args) >= 1) args[1] else
  file.path(dirname(script_dir), "build", "release", "bench", "bench_gwr_values")
if (!file.exists(driver)) stop("driver not found: ", driver, " (build bench_gwr_values)")
read_driver <- function(mode) read.csv(text = system2(driver, mode, stdout = TRUE), stringsAsFactors = FALSE)

records <- read_driver("records")
fits <- read_driver("fits")
sums <- read_driver("sums")
n <- nrow(records)
X <- cbind(records$e1, records$e2, 1)
y <- records$value
D <- as.matrix(dist(cbind(records$x, records$y)))

kernels <- list(
  bisquare = function(d) ifelse(d < 35, (1 - (d / 35)^2)^2, 0),
  gaussian = function(d) exp(-0.5 * (d / 15)^2),
  exponential = function(d) exp(-d / 12),
  adaptive = function(d) {
    b <- sort(d)[40]  # the 40 nearest, the location itself among them
    ifelse(d < b, (1 - (d / b)^2)^2, 0)
  }
)
# The leave-one-out neighbourhood: the adaptive one takes the 40 nearest of
# the others.
loo_kernels <- kernels
loo_kernels$adaptive <- function(d, i) {
  b <- sort(d[-i])[40]
  ifelse(d < b, (1 - (d / b)^2)^2, 0)
}

results <- data.frame(check = character(), max_rel = numeric(), tolerance = numeric(), stringsAsFactors = FALSE)
record <- function(check, ours, theirs, tolerance = 1e-9) {
  stopifnot(length(ours) == length(theirs), all(is.finite(theirs)))
  results[nrow(results) + 1, ] <<- list(check, max(abs(ours - theirs)) / max(abs(theirs)), tolerance)
}

for (config in names(kernels)) {
  ours <- fits[fits$config == config, ]
  beta <- matrix(0, n, 3)
  hat <- numeric(n)
  fitted <- numeric(n)
  loo <- numeric(n)
  for (i in seq_len(n)) {
    w <- kernels[[config]](D[i, ])
    fit <- lm.wfit(X, y, w)
    beta[i, ] <- fit$coefficients
    fitted[i] <- sum(X[i, ] * fit$coefficients)
    # (X' W X)^-1 from the fit's QR, undoing its pivoting.
    p <- fit$qr$pivot
    inv <- chol2inv(fit$qr$qr[1:3, 1:3, drop = FALSE])
    inv[p, p] <- inv
    hat[i] <- w[i] * drop(t(X[i, ]) %*% inv %*% X[i, ])
    wl <- if (config == "adaptive") loo_kernels$adaptive(D[i, ], i) else loo_kernels[[config]](D[i, ])
    wl[i] <- 0
    loo[i] <- y[i] - sum(X[i, ] * lm.wfit(X, y, wl)$coefficients)
  }
  record(paste(config, "coefficients"), as.vector(as.matrix(ours[, c("b1", "b2", "b0")])), as.vector(beta))
  record(paste(config, "hat values"), ours$hat, hat)
  rss <- sum((y - fitted)^2)
  trace <- sum(hat)
  aicc <- n * log(rss / n) + n * log(2 * pi) + n * (n + trace) / (n - 2 - trace)
  s <- sums[sums$config == config, ]
  record(paste(config, "leave-one-out error"), s$cv, mean(loo^2))
  record(paste(config, "AICc"), s$aicc, aicc)
  record(paste(config, "residual squares"), s$rss, rss)
}

print(results, row.names = FALSE, digits = 3)
failed <- results$max_rel > results$tolerance
if (any(failed)) {
  cat("FAILED:", paste(results$check[failed], collapse = ", "), "\n")
  quit(status = 1)
}
cat("all checks within tolerance\n")
