#!/usr/bin/env Rscript
# The engine's second-generation regression against R's lm.wfit fitted on
# the monomials of the coordinates (centred on the location, scaled by 1/100)
# at every location with the same kernel weights, on the 300 records that
# bench_gwr2_values prints, powers 1 and 2, no condition-number limit:
#  - bisquare (1 - (d/b)^2)^2 for d < b, b = 35   <-> kernel 3, h = b, radius b;
#  - gaussian exp(-(d/b)^2), b = 20                <-> kernel 2, h = b, radius beyond the data.
# Checks, relative to the largest magnitude of each group: the prediction
# and the hat value S_ii at every record (1e-9); the leave-one-out sum
# sum (y - yhat_-i)^2, sigma^2 = RSS / (n - E) and E = sum min(2 S_ii -
# (A^-1 B A^-1)_00, 1) with A = X'WX and B = X'W^2X (1e-9). Prints the
# largest difference per check and exits with status 1 when any misses.
#
# Build the driver first:
#   cmake --build --preset release --target bench_gwr2_values
# then: Rscript bench/compare_gwr2.R [path to the driver]

args <- commandArgs(trailingOnly = TRUE)
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg) == 1) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
driver <- if (length(args) >= 1) args[1] else
  file.path(dirname(script_dir), "build", "release", "bench", "bench_gwr2_values")
if (!file.exists(driver)) stop("driver not found: ", driver, " (build bench_gwr2_values)")
read_driver <- function(mode) read.csv(text = system2(driver, mode, stdout = TRUE), stringsAsFactors = FALSE)

records <- read_driver("records")
fits <- read_driver("fits")
sums <- read_driver("sums")
n <- nrow(records)
y <- records$value
D <- as.matrix(dist(cbind(records$x, records$y)))

configs <- list(
  bisquare1 = list(power = 1, k = function(d) ifelse(d < 35, (1 - (d / 35)^2)^2, 0)),
  bisquare2 = list(power = 2, k = function(d) ifelse(d < 35, (1 - (d / 35)^2)^2, 0)),
  gaussian1 = list(power = 1, k = function(d) exp(-(d / 20)^2)),
  gaussian2 = list(power = 2, k = function(d) exp(-(d / 20)^2))
)
design <- function(i, power) {
  dx <- (records$x - records$x[i]) / 100
  dy <- (records$y - records$y[i]) / 100
  X <- cbind(1, dx, dy)
  if (power >= 2) X <- cbind(X, dx^2, dx * dy, dy^2)
  X
}

results <- data.frame(check = character(), max_rel = numeric(), stringsAsFactors = FALSE)
record <- function(check, ours, theirs) {
  results[nrow(results) + 1, ] <<- list(check, max(abs(ours - theirs)) / max(abs(theirs)))
}

for (name in names(configs)) {
  cfg <- configs[[name]]
  ours <- fits[fits$config == name, ]
  pred <- hat <- loo <- share <- numeric(n)
  for (i in seq_len(n)) {
    X <- design(i, cfg$power)
    w <- cfg$k(D[i, ])
    keep <- w > 0
    fit <- lm.wfit(X[keep, , drop = FALSE], y[keep], w[keep])
    pred[i] <- fit$coefficients[1]
    Ainv <- chol2inv(qr.R(fit$qr))
    hat[i] <- w[i] * Ainv[1, 1]
    B <- crossprod(X[keep, , drop = FALSE], w[keep]^2 * X[keep, , drop = FALSE])
    share[i] <- min(2 * hat[i] - (Ainv %*% B %*% Ainv)[1, 1], 1)
    wl <- w
    wl[i] <- 0
    keepl <- wl > 0
    fitl <- lm.wfit(X[keepl, , drop = FALSE], y[keepl], wl[keepl])
    loo[i] <- fitl$coefficients[1]
  }
  record(paste(name, "prediction"), ours$prediction, pred)
  record(paste(name, "hat"), ours$hat, hat)
  s <- sums[sums$config == name, ]
  enp <- sum(share)
  record(paste(name, "cvall"), s$cvall, sum((y - loo)^2))
  record(paste(name, "sigma2"), s$sigma2, sum((y - pred)^2) / (n - enp))
  record(paste(name, "enp"), s$enp, enp)
}
print(results, row.names = FALSE)
if (any(results$max_rel > 1e-9)) quit(status = 1)
