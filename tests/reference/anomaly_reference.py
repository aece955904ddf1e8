"""Reference models and expected outputs for the anomaly detectors.

Detectors are fitted with scikit-learn under fixed seeds and exported in the model format; the
expected score, decision and label columns are scikit-learn's score_samples, decision_function and
predict. Where the format stores what the library derives, the export does the derivation:
- isolation trees carry, per leaf, its depth plus the average-path correction of the samples it
  holds, and the features of each tree are mapped back through the estimator's feature subset;
  inputs are float32-exact, as the library compares float32 values with the thresholds;
- the local outlier factor is exported with the fitted n_neighbors_ (the clamped count);
- the one-class SVM is exported with intercept 0 and offset offset_, so its score is
  score_samples and its decision decision_function;
- the elliptic envelope carries the fitted location_ and precision_.
"""
import pathlib

import numpy as np
import sklearn
from sklearn.covariance import EllipticEnvelope
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor
from sklearn.svm import OneClassSVM

N_FEATURES = 4
N_ROWS = 9
EULER = 0.5772156649015329
SCRIPT = "tests/reference/anomaly_reference.py"


def values(array):
    return "[" + ", ".join(repr(float(v)) for v in np.asarray(array).ravel()) + "]"


def tensor(array):
    array = np.asarray(array, dtype=np.float64)
    shape = ", ".join(str(d) for d in array.shape)
    return (f"tensor {{ type {{ dtype: FLOAT64 shape: [{shape}] }} "
            f"float64_data {{ values: {values(array)} }} }}")


def ints(array):
    return "[" + ", ".join(str(int(v)) for v in array) + "]"


def model_text(comment, body, n_features=N_FEATURES):
    lines = [f"# {comment}", f"# Written by {SCRIPT}; do not edit.",
             f'inputs {{ name: "x" type {{ dtype: FLOAT32 shape: [-1, {n_features}] }} }}']
    names = ["score", "decision", "prediction"]
    for name in names:
        lines.append(f'outputs {{ name: "{name}" type {{ dtype: FLOAT64 shape: [-1, 1] }} }}')
    lines += ["nodes {", '  name: "model"', '  inputs { name { value: "x" } }']
    lines += [f'  outputs {{ name: "{name}" }}' for name in names]
    lines += [f"  anomaly_detection {{ {body} }}", "}"]
    return "\n".join(lines) + "\n"


def write_table(path, name, comment, x, score, decision, label):
    header = [f"# {name}: {comment}",
              f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; written by {SCRIPT}",
              "columns " + " ".join(f"x{j}" for j in range(x.shape[1])) + " score decision label"]
    rows = []
    for r in range(x.shape[0]):
        cells = [repr(float(v)) for v in x[r]]
        cells += [repr(float(score[r])), repr(float(decision[r])), repr(float(label[r]))]
        rows.append(" ".join(cells))
    path.write_text("\n".join(header + rows) + "\n")


def average_path(n):
    if n <= 1:
        return 0.0
    if n == 2:
        return 1.0
    return 2.0 * (np.log(n - 1.0) + EULER) - 2.0 * (n - 1.0) / n


def isolation_tree_text(estimator, features):
    t = estimator.tree_
    n = t.node_count
    depth = np.zeros(n)
    for i in range(n):
        for child in (t.children_left[i], t.children_right[i]):
            if child >= 0:
                depth[child] = depth[i] + 1
    leaf = t.children_left < 0
    leaf_value = [depth[i] + average_path(t.n_node_samples[i]) if leaf[i] else 0.0
                  for i in range(n)]
    children, offsets, counts = [], [], []
    for i in range(n):
        if leaf[i]:
            offsets.append(-1)
            counts.append(0)
        else:
            offsets.append(len(children))
            counts.append(2)
            children += [t.children_left[i], t.children_right[i]]
    split = [int(features[t.feature[i]]) if not leaf[i] else -1 for i in range(n)]
    kinds = ", ".join("LEAF" if leaf[i] else "BRANCH" for i in range(n))
    return (f"trees {{ num_nodes: {n} node_kind: [{kinds}] split_feature: {ints(split)} "
            f"split_threshold {{ {tensor(np.where(leaf, 0.0, t.threshold))} }} "
            f"children_index: {ints(children)} children_offset: {ints(offsets)} "
            f"children_count: {ints(counts)} leaf_value {{ {tensor(leaf_value)} }} }}")


def isolation_forest_body(forest):
    trees = " ".join(isolation_tree_text(e, f)
                     for e, f in zip(forest.estimators_, forest.estimators_features_))
    return (f"isolation_forest {{ max_samples: {forest.max_samples_} "
            f"offset {{ double_value: {float(forest.offset_)!r} }} {trees} }}")


def generate(tests_dir: pathlib.Path):
    fixtures = tests_dir / "fixtures" / "reference"
    tables = tests_dir / "reference" / "tables"
    rng = np.random.default_rng(17)
    train = rng.normal(0, 1, size=(200, N_FEATURES))
    train[:10] += 4.0  # a few outliers
    train = train.astype(np.float32).astype(np.float64)
    test = np.concatenate([rng.normal(0, 1, size=(N_ROWS - 3, N_FEATURES)),
                           rng.normal(0, 1, size=(3, N_FEATURES)) + 3.5])
    test = test.astype(np.float32).astype(np.float64)

    cases = []

    forest = IsolationForest(n_estimators=12, max_samples=64, random_state=0).fit(train)
    cases.append(("isolation_forest", "IsolationForest, 12 trees of 64 samples", forest,
                  isolation_forest_body(forest)))

    svm = OneClassSVM(kernel="rbf", gamma=0.2, nu=0.1).fit(train)
    cases.append(("one_class_svm", "OneClassSVM, RBF kernel", svm,
                  "one_class_svm { kernel_svm { kernel_type: RBF "
                  f"support_vectors {{ {tensor(svm.support_vectors_)} }} "
                  f"dual_coefficients {{ {tensor(svm.dual_coef_[0])} }} "
                  "intercept { " + tensor([0.0]) + " } gamma { double_value: 0.2 } } "
                  f"offset {{ double_value: {float(svm.offset_[0])!r} }} }}"))

    lof = LocalOutlierFactor(n_neighbors=60, novelty=True).fit(train[10:60])
    cases.append(("local_outlier_factor",
                  "LocalOutlierFactor (novelty), n_neighbors 60 clamped to the samples", lof,
                  f"local_outlier_factor {{ reference_samples {{ {tensor(train[10:60])} }} "
                  f"n_neighbors: {lof.n_neighbors_} metric: \"minkowski\" "
                  "metric_params { key: \"p\" value: \"2\" } "
                  f"offset {{ double_value: {float(lof.offset_)!r} }} }}"))

    envelope = EllipticEnvelope(random_state=0).fit(train)
    cases.append(("elliptic_envelope", "EllipticEnvelope", envelope,
                  f"elliptic_envelope {{ location {{ {tensor(envelope.location_)} }} "
                  f"precision {{ {tensor(envelope.precision_)} }} "
                  f"offset {{ double_value: {float(envelope.offset_)!r} }} }}"))

    for name, comment, model, body in cases:
        score = model.score_samples(test)
        decision = model.decision_function(test)
        label = model.predict(test)
        assert np.allclose(decision, score - model.offset_), name
        assert np.all(np.abs(decision) > 1e-6), f"{name}: a row at the boundary"
        assert set(label) == {-1, 1}, f"{name}: both labels wanted"
        (fixtures / f"anomaly_{name}.pbtxt").write_text(model_text(comment, body))
        write_table(tables / f"anomaly_{name}.txt", f"anomaly_{name}", comment, test, score,
                    decision, label)
