#!/usr/bin/python3
"""scikit-learn against zyvo::rt::Model on ten models, one thread each, the same rows, in one run.

    /usr/bin/python3 bench/compare/sklearn_compare.py [--min-time S] [--rows N ...] [--models M ...]
        [--cpu-time] [--before BUILD_TREE] [--keep DIR]

Needs the release tree's `model_timing` (`scripts/build.sh release --target model_timing`;
ZYVO_BUILD_DIR picks another tree). Each model is fitted on generated data, written as a model file
by the writers of tests/reference/, and predicted on the same float32 rows by scikit-learn and by
`model_timing` (n_threads 1): first scikit-learn at every row count, then ours. Both sides time a
call the same way (median_timing.h) and must give the same answers within float rounding; the
script stops at the first value that differs. Prints one Markdown table of microseconds per row.

scikit-learn gets its rows in the precision it computes in (float32 for KMeans and
IsolationForest, float64 otherwise), so that it converts nothing; ours get float32, as a request
carries them. --cpu-time times each side's CPU time of the calling thread instead of wall time
(both predict on it), for a machine that other work shares. --before times an earlier build's
`model_timing` on the same rows right before this one's, for a before-and-after table in one run;
--keep leaves each model's text and rows in a folder, for `model_timing` or `perf` afterwards.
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
from sklearn.datasets import load_digits, make_blobs, make_classification, make_regression
from sklearn.ensemble import (ExtraTreesClassifier, IsolationForest, RandomForestClassifier,
                              RandomForestRegressor)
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
import recipe_text as recipe  # noqa: E402

TRAIN = 5000
ROWS = 100000  # the rows predicted, the same whatever --rows asks for
DOUBLE = (1e-9, 1e-9)  # rtol, atol: the two sides sum in different orders
SINGLE = (1e-4, 1e-7)  # naive Bayes probabilities are float32 whatever the model's precision
EXACT = (0.0, 0.0)


class Case:
    """A fitted model: what it is, its model-file text, the scikit-learn call timed, the output
    of ours that answers the same, and how close the two must be."""

    def __init__(self, what, text, call, output, sklearn_dtype, tolerance, batch_target=1.0):
        self.what, self.text, self.call, self.output = what, text, call, output
        self.sklearn_dtype, self.tolerance = sklearn_dtype, tolerance
        # The ratio wanted at 10,000 rows and more (10 at one row, for every model).
        self.batch_target = batch_target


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


FOREST_TRAIN = 20000  # rows the larger forests are fitted on


def tree_shapes(estimators):
    depths = [e.tree_.max_depth for e in estimators]
    nodes = sorted(e.tree_.node_count for e in estimators)
    return (f"depth {min(depths)} to {max(depths)}, {nodes[0]} to {nodes[-1]} nodes "
            f"(median {nodes[len(nodes) // 2]})")


def forest_case(what, model, n_features, n_outputs, output, call):
    """A fitted forest written as the guide's recipe writes one: each tree's leaves as its class
    shares (leaf vectors, one value per class) or its mean (one value), AVERAGE over the trees."""
    lines = [f"# {what}",
             f'inputs {{ name: "x" type {{ dtype: FLOAT32 shape: [-1, {n_features}] }} }}',
             f'outputs {{ name: "{output}" type {{ dtype: FLOAT64 shape: [-1, {n_outputs}] }} }}',
             "nodes {", '  name: "forest"', '  inputs { name { value: "x" } }',
             f'  outputs {{ name: "{output}" }}', "  tree_ensemble {", "    aggregation: AVERAGE"]
    for estimator in model.estimators_:
        t = estimator.tree_
        values = t.value[:, 0, :]
        if n_outputs > 1:
            values = values / values.sum(axis=1, keepdims=True)
        lines += recipe.tree_lines(t, values)
    lines += ["  }", "}"]
    # scikit-learn's trees compare float32 rows: they get them so, as the isolation forest does.
    return Case(what, lines_text(lines), call, output, np.float32, DOUBLE, batch_target=2.0)


def extra_trees_digits():
    digits = load_digits()
    model = ExtraTreesClassifier(n_estimators=300, random_state=0, n_jobs=1)
    model.fit(digits.data, digits.target)
    # Rows drawn from the data set, each pixel moved by -1, 0 or +1 within 0..16.
    rng = np.random.default_rng(11)
    rows = digits.data[rng.integers(0, digits.data.shape[0], ROWS)]
    rows = np.clip(rows + rng.integers(-1, 2, rows.shape), 0, 16).astype(np.float32)
    what = (f"ExtraTreesClassifier, 300 trees ({tree_shapes(model.estimators_)}), 10 classes x 64 "
            "features (digits), leaf vectors, in double")
    return forest_case(what, model, 64, 10, "probabilities", model.predict_proba), rows


def random_forest_5_classes():
    x, y = make_classification(n_samples=FOREST_TRAIN + ROWS, n_features=20, n_informative=10,
                               n_classes=5, flip_y=0.05, random_state=9)
    model = RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=1)
    model.fit(x[:FOREST_TRAIN].astype(np.float32), y[:FOREST_TRAIN])
    what = (f"RandomForestClassifier, 100 trees ({tree_shapes(model.estimators_)}), 5 classes x "
            "20 features, leaf vectors, in double")
    return (forest_case(what, model, 20, 5, "probabilities", model.predict_proba),
            x[FOREST_TRAIN:].astype(np.float32))


def random_forest_regressor():
    x, y = make_regression(n_samples=FOREST_TRAIN + ROWS, n_features=20, n_informative=10,
                           noise=10.0, random_state=10)
    model = RandomForestRegressor(n_estimators=100, random_state=0, n_jobs=1)
    model.fit(x[:FOREST_TRAIN].astype(np.float32), y[:FOREST_TRAIN])
    what = (f"RandomForestRegressor, 100 trees ({tree_shapes(model.estimators_)}), 20 features, "
            "in double")
    return (forest_case(what, model, 20, 1, "prediction", model.predict),
            x[FOREST_TRAIN:].astype(np.float32))


MODELS = {"logistic": logistic_regression, "mlp": mlp, "svc": rbf_svc,
          "naive_bayes": gaussian_nb, "kmeans": kmeans, "isolation_forest": isolation_forest,
          "random_forest": random_forest, "extra_trees_digits": extra_trees_digits,
          "random_forest_5_classes": random_forest_5_classes,
          "random_forest_regressor": random_forest_regressor}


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


def target(case, n):
    return 10.0 if n == 1 else case.batch_target if n >= 10000 else None


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "unknown CPU")
    pools = [" ".join(filter(None, [p["internal_api"], p.get("version"), p.get("architecture")]))
             + f" ({p['num_threads']} thread)" for p in threadpoolctl.threadpool_info()]
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    return (f"{os.cpu_count()} x {cpu}; scikit-learn {sklearn.__version__}, numpy "
            f"{np.__version__}, {', '.join(pools)}; load average {load}")


def compare(name, case, rows, args, binaries, scratch):
    """Times one model, scikit-learn first, then ours (each binary in turn); prints its rows of
    the table."""
    model_path, rows_path = scratch / f"{name}.pbtxt", scratch / f"{name}.f32"
    model_path.write_text(case.text)
    rows.tofile(rows_path)
    theirs = {}
    for n in args.rows:
        subset = rows[:n].astype(case.sklearn_dtype)
        clock = time.thread_time if args.cpu_time else time.perf_counter
        theirs[n] = median_seconds(lambda: case.call(subset), args.min_time, clock)
    ours = []
    for binary in binaries:
        seconds = time_ours(binary, model_path, rows_path, rows.shape[1], case.output, scratch,
                            args.min_time, args.rows, args.cpu_time)
        differences = {}
        for n in args.rows:
            values = np.fromfile(scratch / f"zyvo_{n}.f64", dtype=np.float64)
            differences[n] = largest_difference(name, n, values, theirs[n][1], case.tolerance)
        ours.append((seconds, differences))
    for n in args.rows:
        sklearn_seconds = theirs[n][0]
        seconds, differences = ours[-1]
        ratio = sklearn_seconds / seconds[n]
        goal = target(case, n)
        met = "-" if goal is None else "yes" if ratio >= goal else "no"
        before = "".join(f" {1e6 * s[n] / n:.3f} | {sklearn_seconds / s[n]:.2f} |"
                         for s, _ in ours[:-1])
        print(f"| {name} | {n} | {1e6 * sklearn_seconds / n:.3f} |{before} "
              f"{1e6 * seconds[n] / n:.3f} | {ratio:.2f} | {'-' if goal is None else f'>= {goal:g}'}"
              f" | {met} | {differences[n]:.2g} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--min-time", type=float, default=0.5)
    parser.add_argument("--rows", type=int, nargs="+", default=[1, 256, 10000, 100000])
    parser.add_argument("--models", nargs="+", choices=MODELS, default=list(MODELS))
    parser.add_argument("--cpu-time", action="store_true")
    parser.add_argument("--before", type=pathlib.Path,
                        help="a build tree of an earlier commit, timed first beside this one")
    parser.add_argument("--keep", type=pathlib.Path,
                        help="a folder to keep each model's text and rows in")
    args = parser.parse_args()
    if not all(1 <= n <= ROWS for n in args.rows):
        parser.error(f"--rows: from 1 to {ROWS}")
    build = pathlib.Path(os.environ.get("ZYVO_BUILD_DIR", ROOT / "build" / "release"))
    binaries = [tree / "bench" / "model_timing" for tree in ([args.before] if args.before else [])]
    binaries.append(build / "bench" / "model_timing")
    for binary in binaries:
        if not binary.exists():
            sys.exit(f"{binary} is missing: scripts/build.sh release --target model_timing")
    warnings.simplefilter("ignore", ConvergenceWarning)
    print(machine() + "\n")
    before = " before us/row | before ratio |" if args.before else ""
    print(f"| model | rows | scikit-learn us/row |{before} zyvo us/row | scikit-learn / zyvo "
          "| target | met | max abs difference |")
    print("|---|---:|---:|" + ("---:|---:|" if args.before else "") + "---:|---:|---:|---|---:|")
    legend = []
    with tempfile.TemporaryDirectory() as temporary:
        scratch = args.keep or pathlib.Path(temporary)
        scratch.mkdir(parents=True, exist_ok=True)
        for name in args.models:
            case, rows = MODELS[name]()
            legend.append(f"- {name}: {case.what}; scikit-learn's {case.call.__name__} against "
                          f'our "{case.output}"')
            compare(name, case, rows, args, binaries, scratch)
    print("\n" + "\n".join(legend))


if __name__ == "__main__":
    main()
