"""A HistGradientBoostingClassifier on scikit-learn's breast cancer data with a tenth of the values
missing, as a tree_ensemble body: each predictor a tree whose branches send a row left when
x <= threshold (FLOAT64 thresholds, split_op LESS_OR_EQUAL) and a missing value to the child the
fit chose (default_child, a node number), summed from the baseline prediction (base_scores, a
log-odds margin) and turned into [1 - p, p] by a sigmoid. Checked at load against the library's
predict and predict_proba for every row, missing values included.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/hist_gradient_boosting_missing.py
"""
import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import HistGradientBoostingClassifier

import recipe_text as rt


def predictor_lines(nodes):
    """One fitted predictor (its `nodes` record array) as a `trees` entry. Leaf values already
    hold the learning rate."""
    n = len(nodes)
    leaf = nodes["is_leaf"].astype(bool)
    children, offsets, counts, defaults = [], [], [], []
    for i in range(n):
        if leaf[i]:
            offsets.append(-1)
            counts.append(0)
            defaults.append(-1)
            continue
        left, right = int(nodes["left"][i]), int(nodes["right"][i])
        offsets.append(len(children))
        counts.append(2)
        children += [left, right]
        defaults.append(left if nodes["missing_go_to_left"][i] else right)

    def ints(values):
        return "[" + ", ".join(str(int(v)) for v in values) + "]"

    return [
        "    trees {",
        f"      num_nodes: {n}",
        "      node_kind: [" + ", ".join("LEAF" if v else "BRANCH" for v in leaf) + "]",
        f"      split_feature: {ints(np.where(leaf, -1, nodes['feature_idx']))}",
        "      split_op: [" + ", ".join(["LESS_OR_EQUAL"] * n) + "]",
        f"      split_threshold {{ {rt.tensor(np.where(leaf, 0.0, nodes['num_threshold']))} }}",
        f"      children_index: {ints(children)}",
        f"      children_offset: {ints(offsets)}",
        f"      children_count: {ints(counts)}",
        f"      default_child: {ints(defaults)}",
        f"      leaf_value {{ {rt.tensor(np.where(leaf, nodes['value'], 0.0))} }}",
        "    }",
    ]


def main():
    data = load_breast_cancer()
    rng = np.random.default_rng(0)
    x = rt.as_request(data.data)
    x[rng.random(x.shape) < 0.1] = np.nan
    boosting = HistGradientBoostingClassifier(max_iter=15, max_depth=3, learning_rate=0.3,
                                              early_stopping=False, random_state=0)
    boosting.fit(x, data.target)
    assert not any(p.nodes["is_categorical"].any() for [p] in boosting._predictors)
    labels = boosting.predict(x)
    probabilities = boosting.predict_proba(x)
    n_features = x.shape[1]
    lines = rt.header("cancer_hist_boosting", "hist_gradient_boosting_missing.py", [
        "Malignant (0) or benign (1) from 30 measurements, a tenth of them missing (NaN):",
        "histogram gradient boosting, every predictor of the fit summed from the baseline",
        "log-odds, a missing value going where the fit sent it, then a sigmoid.",
    ])
    lines += rt.classifier_io("measurements", n_features, 2)
    lines += [
        "nodes {",
        '  name: "boosting"',
        '  inputs { name { value: "measurements" } }',
        '  outputs { name: "label" }',
        '  outputs { name: "probabilities" }',
        "  tree_ensemble {",
        "    aggregation: SUM",
        "    post_transform: SIGMOID",
        f"    base_scores {{ {rt.tensor(np.ravel(boosting._baseline_prediction))} }}",
    ]
    # One predictor per iteration for two classes; n_iter_ of them, all of which predict uses.
    for [predictor] in boosting._predictors:
        lines += predictor_lines(predictor.nodes)
    lines += ["  }", "}"]
    lines += rt.classifier_checks("measurements", x, labels, probabilities, 1e-7,
                                  "every row of the data set, missing values included, as "
                                  "scikit-learn predicts it")
    rt.write("cancer_hist_boosting", lines)


if __name__ == "__main__":
    main()
