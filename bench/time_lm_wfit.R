#!/usr/bin/env Rscript
# R's lm.wfit at every location, the loop a geographically weighted
# regression runs without a dedicated package, on the sizes of bench_gwr's
# Sums: 10^4 records, m = 2 to 6 coefficients, the N = 50 or 500 nearest
# neighbours with adaptive bisquare weights. The neighbour lists are found
# before the clock starts (R gets the search for free); each location then
# takes one lm.wfit and its hat value. Prints the microseconds per fit, one
# core, one run: compare with bench_gwr's fits_per_second on one worker.
#
#   Rscript bench/time_lm_wfit.R
set.seed(77)
n <- 10000
xy <- cbind(runif(n, 0, 1000), runif(n, 0, 1000))
e <- matrix(runif(n * 5, -2, 2), n, 5)
y <- 1 + xy[, 1] / 1000 + drop(e %*% (1:5)) + runif(n, -0.15, 0.15)
neighbours_of <- function(N) {
  lapply(seq_len(n), function(i) {
    d <- sqrt((xy[, 1] - xy[i, 1])^2 + (xy[, 2] - xy[i, 2])^2)
    idx <- order(d)[1:N]
    list(idx = idx, d = d[idx])
  })
}
for (N in c(50, 500)) {
  lists <- neighbours_of(N)
  for (m in 2:6) {
    X <- cbind(e[, seq_len(m - 1), drop = FALSE], 1)
    started <- proc.time()[["elapsed"]]
    for (i in seq_len(n)) {
      l <- lists[[i]]
      b <- l$d[N]
      w <- ifelse(l$d < b, (1 - (l$d / b)^2)^2, 0)
      Xi <- X[l$idx, , drop = FALSE]
      fit <- lm.wfit(Xi, y[l$idx], w)
      inv <- chol2inv(fit$qr$qr[1:m, 1:m, drop = FALSE])
      hat <- w[1] * drop(Xi[1, ] %*% inv %*% Xi[1, ])
    }
    seconds <- proc.time()[["elapsed"]] - started
    cat(sprintf("lm.wfit m=%d N=%d: %.1f us per fit\n", m, N, 1e6 * seconds / n))
  }
}
