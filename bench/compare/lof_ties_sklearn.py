#!/usr/bin/python3
"""How far the local outlier factor's scores and labels lie from scikit-learn's where distances
tie, for docs/model-files.md ("Local outlier factor at tied distances").

    /usr/bin/python3 bench/compare/lof_ties_sklearn.py [--rows N] [--queries Q] [--keep DIR]

Needs the release tree's `model_timing` (`scripts/build.sh release --target model_timing`;
ZYVO_BUILD_DIR picks another tree). For each data set, LocalOutlierFactor(n_neighbors=20,
novelty=True) is fitted on N rows of 10 features and written as a model file (its `_fit_X`,
`n_neighbors_`, `offset_`), and Q further rows are scored by scikit-learn (score_samples, predict)
and by `model_timing` (the outputs "score" and "prediction"). A third scorer, in numpy here, follows
the model format's rule: a row's neighbours are the k reference rows of the smallest distance, the
lower reference index first among equal distances, for the reference rows' densities as for the
scored rows. Prints one Markdown table: per data set its distinct reference rows and the search
scikit-learn chose, and per pair of scorers how many scores differ (relatively by more than 1e-9),
the largest relative difference and ratio, and how many labels differ.
"""
import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[_name] = "1"  # before numpy loads its BLAS

import argparse  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402
import sklearn  # noqa: E402
from sklearn.neighbors import LocalOutlierFactor  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples" / "recipes"))
import recipe_text as recipe  # noqa: E402

K = 20
FEATURES = 10
CHUNK = 1000


def survey(rng, n):
    """Answers 1 to 5 to ten questions, driven by one trait per respondent: many rows repeat, and
    most distances tie with others."""
    trait = rng.standard_normal((n, 1))
    loading = np.linspace(0.6, 1.4, FEATURES)
    answers = np.rint(3 + 1.1 * (trait * loading + 0.7 * rng.standard_normal((n, FEATURES))))
    return np.clip(answers, 1, 5)


def distinct_survey(rng, n):
    """Survey rows without repeats: distances still tie, no row is another's copy."""
    rows = np.unique(survey(rng, 4 * n), axis=0)
    return rows[rng.permutation(len(rows))[:n]]


def continuous(rng, n):
    """Normal values: no two distances tie."""
    return rng.standard_normal((n, FEATURES))


def neighbours(queries, reference, exclude_self):
    """The format's neighbours: per query the K reference rows of the smallest distance, ties to
    the lower index; with exclude_self, query i is reference row i and never its own neighbour."""
    n = len(reference)
    lattice = np.all(reference == np.rint(reference)) and np.all(queries == np.rint(queries))
    idx = np.empty((len(queries), K), dtype=np.int64)
    dist = np.empty((len(queries), K))
    for start in range(0, len(queries), CHUNK):
        q = queries[start:start + CHUNK]
        squared = np.maximum((q * q).sum(1)[:, None] + (reference * reference).sum(1)[None, :] -
                             2.0 * q @ reference.T, 0.0)
        if lattice:
            # Whole-number squared distances, exact: one key per (distance, index), distinct.
            squared = np.rint(squared)
            key = squared * n + np.arange(n)
        else:
            key = squared  # no two distances tie
        if exclude_self:
            key[np.arange(len(q)), np.arange(start, start + len(q))] = np.inf
        nearest = np.argpartition(key, K - 1, axis=1)[:, :K]
        order = np.take_along_axis(nearest, np.argsort(
            np.take_along_axis(key, nearest, axis=1), axis=1), axis=1)
        idx[start:start + CHUNK] = order
        dist[start:start + CHUNK] = np.sqrt(np.take_along_axis(squared, order, axis=1))
    return idx, dist


def format_scores(reference, queries):
    ref_idx, ref_dist = neighbours(reference, reference, True)
    k_distance = ref_dist[:, -1]

    def density(idx, dist):
        return 1.0 / (np.maximum(dist, k_distance[idx]).mean(axis=1) + 1e-10)

    lrd = density(ref_idx, ref_dist)
    idx, dist = neighbours(queries, reference, False)
    return -lrd[idx].mean(axis=1) / density(idx, dist)


def model_text(lof):
    reference = lof._fit_X
    lines = [
        f'inputs {{ name: "x" type {{ dtype: FLOAT32 shape: [-1, {FEATURES}] }} }}',
        'outputs { name: "score" type { dtype: FLOAT64 shape: [-1, 1] } }',
        'outputs { name: "prediction" type { dtype: FLOAT64 shape: [-1, 1] } }',
        "nodes {", '  name: "lof"', '  inputs { name { value: "x" } }',
        '  outputs { name: "score" }', '  outputs { name: "prediction" }',
        "  anomaly_detection { local_outlier_factor {",
        f"    reference_samples {{ {recipe.tensor(reference)} }}",
        f'    n_neighbors: {lof.n_neighbors_} metric: "euclidean"',
        f"    offset {{ double_value: {float(lof.offset_)!r} }}",
        "  } }", "}",
    ]
    return "\n".join(lines) + "\n"


def ours(binary, model_path, rows_path, output, scratch, n):
    subprocess.run([str(binary), str(model_path), str(rows_path), str(FEATURES), output,
                    str(scratch), "0", str(n)], check=True, stdout=subprocess.DEVNULL)
    return np.fromfile(scratch / f"zyvo_{n}.f64", dtype=np.float64)


def compared(name, lof, first, second, scores, labels):
    a, b = scores[first], scores[second]
    relative = np.abs(a - b) / np.maximum(np.abs(a), np.abs(b))
    ratio = np.maximum(a / b, b / a)
    differ = int(np.count_nonzero(relative > 1e-9))
    label_differ = int(np.count_nonzero(labels[first] != labels[second]))
    distinct = len(np.unique(lof._fit_X, axis=0))
    print(f"| {name} | {distinct} | {lof._fit_method} | {first} / {second} | {differ} of {len(a)} "
          f"| {relative.max():.2g} | "
          f"{ratio.max():.3g} | {label_differ} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--keep", help="a folder that keeps each model's text and rows")
    args = parser.parse_args()
    build = pathlib.Path(os.environ.get("ZYVO_BUILD_DIR", ROOT / "build" / "release"))
    binary = build / "bench" / "model_timing"
    if not binary.exists():
        sys.exit(f"{binary} is missing: scripts/build.sh release --target model_timing")
    print(f"scikit-learn {sklearn.__version__}, numpy {np.__version__}; LocalOutlierFactor("
          f"n_neighbors={K}, novelty=True), {args.rows} x {FEATURES} fitted, {args.queries} "
          "rows scored")
    print("| data | distinct reference rows | scikit-learn's search | scorers | scores that differ "
          "| largest relative difference | largest ratio | labels that differ |")
    print("|---|---|---|---|---|---|---|---|")
    scratch_dir = tempfile.TemporaryDirectory()
    scratch = pathlib.Path(args.keep or scratch_dir.name)
    scratch.mkdir(parents=True, exist_ok=True)
    for name, make in (("normal values", continuous), ("survey answers 1-5", survey),
                       ("survey answers 1-5, no repeated row", distinct_survey)):
        rng = np.random.default_rng(7)
        data = make(rng, args.rows + args.queries)
        reference, queries = data[:args.rows], recipe.as_request(data[args.rows:])
        lof = LocalOutlierFactor(n_neighbors=K, novelty=True).fit(reference)
        slug = name.split(",")[0].replace(" ", "_").replace("-", "_")
        model_path, rows_path = scratch / f"{slug}.pbtxt", scratch / f"{slug}.f32"
        model_path.write_text(model_text(lof))
        queries.tofile(rows_path)
        rows = queries.astype(np.float64)
        offset = float(lof.offset_)
        rule = format_scores(lof._fit_X, rows)
        scores = {"scikit-learn": lof.score_samples(rows), "zyvo": ours(
            binary, model_path, rows_path, "score", scratch, len(rows)), "format's rule": rule}
        labels = {"scikit-learn": lof.predict(rows).astype(np.float64),
                  "zyvo": ours(binary, model_path, rows_path, "prediction", scratch, len(rows)),
                  "format's rule": np.where(rule - offset >= 0, 1.0, -1.0)}
        compared(name, lof, "zyvo", "scikit-learn", scores, labels)
        compared(name, lof, "zyvo", "format's rule", scores, labels)
    return 0


if __name__ == "__main__":
    sys.exit(main())
