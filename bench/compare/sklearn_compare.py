#!/usr/bin/python3
"""scikit-learn against zyvo::rt::Model on seven models, one thread each, the same rows, in one run.

    /usr/bin/python3 bench/compare/sklearn_compare.py [--min-time S] [--rows N ...] [--models M ...]
        [--cpu-time]

Needs the release tree's `model_timing` (`scripts/build.sh release --target model_timing`;
ZYVO_BUILD_DIR picks another tree). Each model is fitted on generated data, written as a model file
by the writers of tests/reference/, and predicted on the same float32 rows by scikit-learn and by
`model_timing` (n_threads 1): first scikit-learn at every row count, then ours. Both sides time a
call the same way (median_timing.h) and must give the same answers within float rounding; the
script stops at the first value that differs. Prints one Markdown table of microseconds per row.

scikit-learn gets its rows in the precision it computes in (float32 for KMeans and
IsolationForest, float64 otherwise), so that it converts nothing; ours get float32, as a request
carries them. --cpu-time times each side's CPU time of the calling thread instead of wall time
(both predict on it), for a machine that other work shares.
"""
import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[_name] = "1"  # before numpy loads its BLAS

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import sklearn
import threadpoolctl
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs, make_classification
from sklearn.ensemble import IsolationForest, RandomForestClassifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.neural_network import MLPClassifier
from sklearn.svm import SVC

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "reference"))
# The reference generator writes with the recipes' writers.
sys.path.insert(0, str(ROOT / "examples" / "recipes"))
import anomaly_reference as anomaly  # noqa: E402
import clustering_reference as clustering  # noqa: E402
import linear_network_reference as linear  # noqa: E402
import svm_naive_bayes_reference as svm_nb  # noqa: E402

TRAIN = 5000
ROWS = 100000  # the rows predicted, the same whatever --rows asks for
DOUBLE = (1e-9, 1e-9)  # rtol, atol: the two sides sum in different orders
SINGLE = (1e-4, 1e-7)  # naive Bayes probabilities are float32 whatever the model's precision
EXACT = (0.0, 0.0)


class Case:
    """A fitted model: what it is, its model-file text, the scikit-learn call timed, the output
    of ours that answers the same, and how close the two must be."""

    def __init__(self, what, text, call, output, sklearn_dtype, tolerance):
        self.what, self.text, self.call, self.output = what, text, call, output
        self.sklearn_dtype, self.tolerance = sklearn_dtype, tolerance


def lines_text(lines):
    return "\n".join(lines) + "\n"


def classification(**kwargs):
    x, y = make_classification(n_samples=TRAIN + ROWS, **kwargs)
    return x[:TRAIN].astype(np.float32), y[:TRAIN], x[TRAIN:].astype(np.float32)


def logistic_regression():
    x, y, rows = classification(n_features=200, n_informative=40, n_classes=3,
                                random_state=1)
    model = LogisticRegression(max_iter=1000).fit(x, y)
    what = "LogisticRegression, 3 classes x 200 features, in double"
    text = linear.model_text(what, 200, linear.classifier_outputs(3),
                             linear.linear_body(model.coef_, model.intercept_, "SOFTMAX"))
    return Case(what, text, model.predict_proba, "probability", np.float64, DOUBLE), rows


def mlp():
    x, y, rows = classification(n_features=50, n_informative=20, n_classes=3,
                                random_state=2)
    model = MLPClassifier(hidden_layer_sizes=(100, 64), max_iter=50, random_state=0).fit(x, y)
    what = "MLPClassifier 50-100-64-3, ReLU, in double"
    text = linear.model_text(what, 50, linear.classifier_outputs(3),
                             linear.network_body(model, False))
    return Case(what, text, model.predict_proba, "probability", np.float64, DOUBLE), rows


def rbf_svc():
    x, y, rows = classification(n_features=20, n_informative=10, flip_y=0.1,
                                random_state=3)
    model = SVC(kernel="rbf", gamma=0.05, C=1.0).fit(x[:2000], y[:2000])
    what = (f"SVC, RBF kernel, 2 classes x 20 features, {model.support_vectors_.shape[0]} "
            "support vectors, in double")
    text = lines_text(svm_nb.svm_model_lines([what], model, "double", 20, ("decision", 1)))
    return Case(what, text, model.decision_function, "decision", np.float64, DOUBLE), rows


def gaussian_nb():
    x, y, rows = classification(n_features=100, n_informative=40, n_redundant=0,
                                n_classes=10, n_clusters_per_class=1, random_state=4)
    model = GaussianNB().fit(x, y)
    what = "GaussianNB, 10 classes x 100 features, in double (probabilities in float)"
    body = svm_nb.gaussian_nb_body(model.theta_, model.var_, "double")
    text = lines_text(svm_nb.nb_model_lines([what], np.log(model.class_prior_), body, 100,
                                            "double"))
    return Case(what, text, model.predict_proba, "probabilities", np.float64, SINGLE), rows


def kmeans():
    x, _ = make_blobs(n_samples=TRAIN + ROWS, n_features=50, centers=32, random_state=5)
    x = x.astype(np.float32)
    model = KMeans(n_clusters=32, n_init=1, random_state=0).fit(x[:TRAIN])
    what = "KMeans, 32 clusters x 50 features, in float"
    text = clustering.model_text(what, 50, 32, clustering.prototype_body(model.cluster_centers_))
    return Case(what, text, model.predict, "label", np.float32, EXACT), x[TRAIN:]


def isolation_forest():
    x = np.random.default_rng(6).normal(size=(2000 + ROWS, 20)).astype(np.float32)
    x[:100] += 4.0  # a few outliers among the training rows
    model = IsolationForest(n_estimators=100, random_state=0).fit(x[:2000])
    what = "IsolationForest, 100 trees of 256 samples, 20 features"
    text = anomaly.model_text(what, anomaly.isolation_forest_body(model), 20)
    return Case(what, text, model.decision_function, "decision", np.float32, DOUBLE), x[2000:]


def forest_tree_text(tree):
    """One fitted decision tree as a model-file tree: LESS_OR_EQUAL on the float64 thresholds, as
    scikit-learn compares its float32 rows; each leaf holds its share of class 1."""
    leaf = tree.children_left < 0
    counts = tree.value[:, 0, :]
    share = np.where(leaf, counts[:, 1] / counts.sum(axis=1), 0.0)
    branches = np.flatnonzero(~leaf)
    offsets = np.full(tree.node_count, -1)
    offsets[branches] = 2 * np.arange(branches.size)
    children = np.column_stack([tree.children_left[branches], tree.children_right[branches]])
    kinds = ", ".join(np.where(leaf, "LEAF", "BRANCH"))
    ops = ", ".join(["LESS_OR_EQUAL"] * tree.node_count)
    return (f"trees {{ num_nodes: {tree.node_count} node_kind: [{kinds}] "
            f"split_feature: {anomaly.ints(np.where(leaf, -1, tree.feature))} "
            f"split_threshold {{ {anomaly.tensor(np.where(leaf, 0.0, tree.threshold))} }} "
            f"split_op: [{ops}] children_index: {anomaly.ints(children.ravel())} "
            f"children_offset: {anomaly.ints(offsets)} "
            f"children_count: {anomaly.ints(np.where(leaf, 0, 2))} "
            f"leaf_value {{ {anomaly.tensor(share)} }} }}")


def random_forest():
    x, y, rows = classification(n_features=20, n_informative=10, flip_y=0.05, random_state=7)
    model = RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=1).fit(x, y)
    depths = [e.tree_.max_depth for e in model.estimators_]
    nodes = sorted(e.tree_.node_count for e in model.estimators_)
    what = (f"RandomForestClassifier, 100 trees of depth {min(depths)} to {max(depths)} and "
            f"{nodes[0]} to {nodes[-1]} nodes (median {nodes[50]}), 2 classes x 20 features, "
            "in double")
    trees = " ".join(forest_tree_text(e.tree_) for e in model.estimators_)
    text = lines_text([f"# {what}", 'inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 20] } }',
                       'outputs { name: "probability" type { dtype: FLOAT64 shape: [-1, 1] } }',
                       'nodes { name: "forest" inputs { name { value: "x" } } '
                       'outputs { name: "probability" } '
                       f"tree_ensemble {{ aggregation: AVERAGE {trees} }} }}"])
    def predict_proba(rows):  # class 1's column
        return model.predict_proba(rows)[:, 1]

    return Case(what, text, predict_proba, "probability", np.float64, DOUBLE), rows


MODELS = {"logistic": logistic_regression, "mlp": mlp, "svc": rbf_svc,
          "naive_bayes": gaussian_nb, "kmeans": kmeans, "isolation_forest": isolation_forest,
          "random_forest": random_forest}


def median_seconds(call, min_seconds, clock=time.perf_counter):
    """As median_timing.h: an untimed call (whose result is returned), then at least three timed
    calls and at least min_seconds in all; the median (the upper one of an even count)."""
    result = call()
    times = []
    while len(times) < 3 or sum(times) < min_seconds:
        start = clock()
        call()
        times.append(clock() - start)
    return sorted(times)[len(times) // 2], result


def time_ours(binary, model_path, rows_path, n_features, output, out_dir, min_seconds, counts,
              cpu_time):
    command = ([str(binary)] + (["--cpu-time"] if cpu_time else []) +
               [str(model_path), str(rows_path), str(n_features), output, str(out_dir),
                str(min_seconds)] + [str(n) for n in counts])
    printed = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    seconds = {}
    for line in printed.split("\n"):
        if line.startswith("rows "):
            _, n, _, value = line.split()
            seconds[int(n)] = float(value)
    return seconds


def largest_difference(name, n, ours, theirs, tolerance):
    theirs = np.asarray(theirs, dtype=np.float64).ravel()
    if ours.shape != theirs.shape:
        sys.exit(f"{name}, {n} rows: {ours.size} values from ours, {theirs.size} from scikit-learn")
    close = np.isclose(ours, theirs, rtol=tolerance[0], atol=tolerance[1])
    if not close.all():
        i = int(np.flatnonzero(~close)[0])
        sys.exit(f"{name}, {n} rows: value {i} is {ours[i]!r} in ours, {theirs[i]!r} in "
                 "scikit-learn")
    return float(np.max(np.abs(ours - theirs)))


def target(n):
    return 10.0 if n == 1 else 1.0 if n >= 10000 else None


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "unknown CPU")
    pools = [" ".join(filter(None, [p["internal_api"], p.get("version"), p.get("architecture")]))
             + f" ({p['num_threads']} thread)" for p in threadpoolctl.threadpool_info()]
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    return (f"{os.cpu_count()} x {cpu}; scikit-learn {sklearn.__version__}, numpy "
            f"{np.__version__}, {', '.join(pools)}; load average {load}")


def compare(name, case, rows, args, binary, scratch):
    """Times one model, scikit-learn first, then ours; prints its rows of the table."""
    model_path, rows_path = scratch / f"{name}.pbtxt", scratch / f"{name}.f32"
    model_path.write_text(case.text)
    rows.tofile(rows_path)
    theirs = {}
    for n in args.rows:
        subset = rows[:n].astype(case.sklearn_dtype)
        clock = time.thread_time if args.cpu_time else time.perf_counter
        theirs[n] = median_seconds(lambda: case.call(subset), args.min_time, clock)
    ours = time_ours(binary, model_path, rows_path, rows.shape[1], case.output, scratch,
                     args.min_time, args.rows, args.cpu_time)
    for n in args.rows:
        sklearn_seconds, expected = theirs[n]
        values = np.fromfile(scratch / f"zyvo_{n}.f64", dtype=np.float64)
        difference = largest_difference(name, n, values, expected, case.tolerance)
        ratio = sklearn_seconds / ours[n]
        goal = target(n)
        met = "-" if goal is None else "yes" if ratio >= goal else "no"
        print(f"| {name} | {n} | {1e6 * sklearn_seconds / n:.3f} | {1e6 * ours[n] / n:.3f} | "
              f"{ratio:.2f} | {'-' if goal is None else f'>= {goal:g}'} | {met} | "
              f"{difference:.2g} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--min-time", type=float, default=0.5)
    parser.add_argument("--rows", type=int, nargs="+", default=[1, 256, 10000, 100000])
    parser.add_argument("--models", nargs="+", choices=MODELS, default=list(MODELS))
    parser.add_argument("--cpu-time", action="store_true")
    args = parser.parse_args()
    if not all(1 <= n <= ROWS for n in args.rows):
        parser.error(f"--rows: from 1 to {ROWS}")
    build = pathlib.Path(os.environ.get("ZYVO_BUILD_DIR", ROOT / "build" / "release"))
    binary = build / "bench" / "model_timing"
    if not binary.exists():
        sys.exit(f"{binary} is missing: scripts/build.sh release --target model_timing")
    warnings.simplefilter("ignore", ConvergenceWarning)
    print(machine() + "\n")
    print("| model | rows | scikit-learn us/row | zyvo us/row | scikit-learn / zyvo | target | met "
          "| max abs difference |")
    print("|---|---:|---:|---:|---:|---:|---|---:|")
    legend = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in args.models:
            case, rows = MODELS[name]()
            legend.append(f"- {name}: {case.what}; scikit-learn's {case.call.__name__} against "
                          f'our "{case.output}"')
            compare(name, case, rows, args, binary, pathlib.Path(scratch))
    print("\n" + "\n".join(legend))


if __name__ == "__main__":
    main()
