"""A GradientBoostingClassifier on scikit-learn's wine data as a tree_ensemble body: one tree per
class and stage, each adding learning_rate x its leaf value to its class's column (tree_group),
from the model's initial raw prediction (base_scores), summed and turned into probabilities by a
softmax. Checked at load against the library's predict and predict_proba for every wine.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/gradient_boosting_wine.py
"""
import numpy as np
from sklearn.datasets import load_wine
from sklearn.ensemble import GradientBoostingClassifier

import recipe_text as rt


def main():
    data = load_wine()
    boosting = GradientBoostingClassifier(n_estimators=10, max_depth=2, learning_rate=0.3,
                                          random_state=0)
    boosting.fit(data.data, data.target)
    n_stages, n_classes = boosting.estimators_.shape
    n_features = data.data.shape[1]
    x = rt.as_request(data.data)
    labels = boosting.predict(x)
    probabilities = boosting.predict_proba(x)
    # The raw prediction every row starts from (the log of the class priors); the same for all rows.
    init = boosting._raw_predict_init(x[:1])[0]
    lines = rt.header("wine_boosting", "gradient_boosting_wine.py", [
        "Wine cultivar (0, 1, 2) from 13 measurements: gradient-boosted trees, one per class and",
        "stage in stage order, summed per class from the initial raw prediction, then a softmax.",
    ])
    lines += rt.classifier_io("measurements", n_features, n_classes)
    lines += [
        "nodes {",
        '  name: "boosting"',
        '  inputs { name { value: "measurements" } }',
        '  outputs { name: "label" }',
        '  outputs { name: "probabilities" }',
        "  tree_ensemble {",
        "    aggregation: SUM",
        "    post_transform: SOFTMAX",
        f"    base_scores {{ {rt.tensor(init)} }}",
        "    tree_group: [" + ", ".join(str(k) for _ in range(n_stages)
                                       for k in range(n_classes)) + "]",
    ]
    for stage in range(n_stages):
        for k in range(n_classes):
            t = boosting.estimators_[stage, k].tree_
            # scikit-learn adds learning_rate * value: the product is the leaf value.
            lines += rt.tree_lines(t, boosting.learning_rate * t.value[:, 0, :1])
    lines += ["  }", "}"]
    lines += rt.classifier_checks("measurements", x, labels, probabilities, 1e-7,
                                  "every wine of the data set, as scikit-learn predicts it")
    rt.write("wine_boosting", lines)
    assert np.array_equal(labels, np.argmax(probabilities, axis=1))


if __name__ == "__main__":
    main()
