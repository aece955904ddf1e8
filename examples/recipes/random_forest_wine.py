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
    lines += rt.classifier_io("measurements", n_features, n_classes)
    lines += [
        "nodes {",
        '  name: "forest"',
        '  inputs { name { value: "measurements" } }',
        '  outputs { name: "label" }',
        '  outputs { name: "probabilities" }',
        "  tree_ensemble {",
        "    aggregation: AVERAGE",
    ]
    for estimator in forest.estimators_:
        t = estimator.tree_
        # Each leaf's class fractions; scikit-learn 1.2 keeps the weighted counts in value.
        lines += rt.tree_lines(t, t.value[:, 0, :] / t.value[:, 0, :].sum(axis=1, keepdims=True))
    lines += ["  }", "}"]
    lines += rt.classifier_checks("measurements", x, labels, probabilities, 1e-7,
                                  "every wine of the data set, as scikit-learn predicts it")
    rt.write("wine_forest", lines)


if __name__ == "__main__":
    main()
