#!/usr/bin/env python3
"""scikit-learn's own time for one row of PolynomialFeatures: degree 2 (with the bias) over 2,000
columns, and degree 1 over 300,000, fitted on that row's width and asked for one float32 row, the
values polynomial_features_bench gives. Prints the median of repeated transform calls after one
untimed call, on one thread."""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import sklearn  # noqa: E402
from sklearn.preprocessing import PolynomialFeatures  # noqa: E402


def row_of(cols):
    return ((np.arange(cols) % 5) * 0.5 + 0.25).astype(np.float32).reshape(1, cols)


def median_seconds(fn, min_calls=5, min_seconds=1.0):
    fn()
    times = []
    start = time.perf_counter()
    while len(times) < min_calls or time.perf_counter() - start < min_seconds:
        begin = time.perf_counter()
        fn()
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def main():
    print(f"scikit-learn {sklearn.__version__}, numpy {np.__version__}")
    for cols, degree in ((2000, 2), (300000, 1)):
        x = row_of(cols)
        poly = PolynomialFeatures(degree=degree).fit(x)
        seconds = median_seconds(lambda: poly.transform(x))
        print(f"{cols} columns, degree {degree}: {poly.n_output_features_} terms, "
              f"{seconds * 1e3:.2f} ms a row")


if __name__ == "__main__":
    main()
