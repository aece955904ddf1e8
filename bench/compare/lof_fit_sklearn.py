#!/usr/bin/env python3
"""scikit-learn's own time for the local outlier factors whose loads lof_load_bench measures:
LocalOutlierFactor(n_neighbors=20, novelty=True) fitted on 100,000 x 10 normal values at p = 1, 2,
3 and infinity, and on 20,000 x 10 at p = 3 followed by score_samples of 10,000 rows (what a
verification case of 10,000 rows costs the load). One fit each, on one thread, CPU time and wall
time; --threads N sets n_jobs (and the BLAS threads) instead."""
import argparse
import os
import sys

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("--threads", type=int, default=1)
parser.add_argument("--only", default="", help="a substring of the names of the fits to run")
args = parser.parse_args()
for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[name] = str(args.threads)

import time  # noqa: E402

import numpy as np  # noqa: E402
import sklearn  # noqa: E402
from sklearn.neighbors import LocalOutlierFactor  # noqa: E402


def fit(name, rows, features, p, score_rows=0):
    rng = np.random.default_rng(rows + features)
    x = rng.standard_normal((rows, features))
    lof = LocalOutlierFactor(n_neighbors=20, novelty=True, p=p, n_jobs=args.threads)
    cpu, wall = time.process_time(), time.perf_counter()
    lof.fit(x)
    if score_rows:
        lof.score_samples(rng.standard_normal((score_rows, features)).astype(np.float32))
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    print(f"{name}: {wall:.1f} s wall, {cpu:.1f} s CPU ({lof._fit_method})", flush=True)


def main():
    print(f"scikit-learn {sklearn.__version__}, numpy {np.__version__}, "
          f"{args.threads} thread(s)", flush=True)
    fits = [
        ("100,000 x 10, p = 1", 100000, 10, 1, 0),
        ("100,000 x 10, p = 2", 100000, 10, 2, 0),
        ("100,000 x 10, p = 3", 100000, 10, 3, 0),
        ("100,000 x 10, p = inf", 100000, 10, np.inf, 0),
        ("20,000 x 10, p = 3, 10,000 rows scored", 20000, 10, 3, 10000),
    ]
    for name, rows, features, p, score_rows in fits:
        if args.only in name:
            fit(name, rows, features, p, score_rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
