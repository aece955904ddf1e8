"""A RandomForestClassifier on scikit-learn's wine data (178 wines, 13 measurements, 3 cultivars)
as a tree_ensemble body, checked at load against the library's predict and predict_proba for
every wine of the data set.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/random_forest_wine.py
"""
import numpy as np
from sklearn.datasets import load_wine
from sklearn.ensemble import RandomForestClassifier

import recipe_text as rt


def tree_text(estimator, n_classes):
    """One fitted tree: per-node lists, each leaf's class fractions as its vector. Thresholds are
    FLOAT64: scikit-learn compares the float32 feature with a double threshold, and a threshold
    rounded to float32 can tie with the feature and send it the other way."""
    t = estimator.tree_
    leaf = t.children_left == -1
    kinds, features, thresholds = [], [], []
    children, offsets, counts = [], [], []
    vectors, vector_index = [], []
    for node in range(t.node_count):
        kinds.append("LEAF" if leaf[node] else "BRANCH")
        features.append(-1 if leaf[node] else int(t.feature[node]))
        thresholds.append(0.0 if leaf[node] else float(t.threshold[node]))
        if leaf[node]:
            offsets.append(-1)
            counts.append(0)
            # An element offset into leaf_vector, not the leaf's number.
            vector_index.append(len(vectors))
            fractions = t.value[node][0] / t.value[node][0].sum()
            vectors.extend(fractions)
        else:
            offsets.append(len(children))
            counts.append(2)
            children += [int(t.children_left[node]), int(t.children_right[node])]
            vector_index.append(-1)

    def ints(values):
        return "[" + ", ".join(str(v) for v in values) + "]"

    return [
        "    trees {",
        f"      num_nodes: {t.node_count}",
        f"      node_kind: [{', '.join(kinds)}]",
        f"      split_feature: {ints(features)}",
        "      split_op: [" + ", ".join(["LESS_OR_EQUAL"] * t.node_count) + "]",
        f"      split_threshold {{ {rt.tensor(np.array(thresholds))} }}",
        f"      children_index: {ints(children)}",
        f"      children_offset: {ints(offsets)}",
        f"      children_count: {ints(counts)}",
        f"      leaf_width: {n_classes}",
        f"      leaf_vector {{ {rt.tensor(np.array(vectors))} }}",
        f"      leaf_vector_index: {ints(vector_index)}",
        "    }",
    ]


def main():
    data = load_wine()
    forest = RandomForestClassifier(n_estimators=8, max_depth=5, random_state=2)
    forest.fit(data.data, data.target)
    n_classes = len(forest.classes_)
    n_features = data.data.shape[1]
    x = rt.as_request(data.data)
    # The library's own answers for what the server sees: float32 measurements.
    labels = forest.predict(x)
    probabilities = forest.predict_proba(x)
    lines = rt.header("wine_forest", "random_forest_wine.py", [
        "Wine cultivar (0, 1, 2) from 13 measurements: a random forest of 8 trees, each leaf",
        "holding its class fractions; AVERAGE divides the summed fractions by the number of",
        "trees. Probabilities come out FLOAT64 because the thresholds are.",
    ])
    lines += [
        f'inputs {{ name: "measurements" type {{ dtype: FLOAT32 shape: [-1, {n_features}] }} }}',
        'outputs { name: "label" type { dtype: INT64 shape: [-1, 1] } }',
        f'outputs {{ name: "probabilities" type {{ dtype: FLOAT64 shape: [-1, {n_classes}] }} }}',
        "nodes {",
        '  name: "forest"',
        '  inputs { name { value: "measurements" } }',
        '  outputs { name: "label" }',
        '  outputs { name: "probabilities" }',
        "  tree_ensemble {",
        "    aggregation: AVERAGE",
    ]
    for estimator in forest.estimators_:
        lines += tree_text(estimator, n_classes)
    lines += ["  }", "}"]
    lines += rt.classifier_checks("measurements", x, labels, probabilities, 1e-7,
                                  "every wine of the data set, as scikit-learn predicts it")
    rt.write("wine_forest", lines)


if __name__ == "__main__":
    main()
