#!/usr/bin/python3
"""Fits the boosted classifier that `xgboost_compare --classifier DIR` compares, as a user would.

    /usr/bin/python3 bench/compare/xgboost_classifier.py DIR

XGBClassifier with 500 trees of max_depth 8 (tree_method "hist", one thread, fixed seeds) on the
first 20,000 rows of a 50-feature make_classification problem. Writes DIR/classifier.json (the
booster in XGBoost's JSON format) and DIR/classifier_rows.f32: the next 100,000 rows of the same
problem, row-major float32, which xgboost_compare predicts. Prints how uneven the trees are.
"""
import json
import pathlib
import sys

import numpy as np
import xgboost
from sklearn.datasets import make_classification

TRAIN = 20000
ROWS = 100000


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1].strip())
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    # Few informative features and noisy labels: trees of very different sizes, as boosting
    # with a depth limit gives on real data.
    x, y = make_classification(n_samples=TRAIN + ROWS, n_features=50, n_informative=3,
                               flip_y=0.2, random_state=1)
    x = x.astype(np.float32)
    model = xgboost.XGBClassifier(n_estimators=500, max_depth=8, tree_method="hist", n_jobs=1,
                                  random_state=0)
    model.fit(x[:TRAIN], y[:TRAIN])
    model.get_booster().save_model(str(out / "classifier.json"))
    x[TRAIN:].tofile(out / "classifier_rows.f32")
    trees = json.loads((out / "classifier.json").read_text())["learner"]["gradient_booster"]
    nodes = sorted(len(t["left_children"]) for t in trees["model"]["trees"])
    print(f"xgboost {xgboost.__version__}: {len(nodes)} trees of {nodes[0]} to {nodes[-1]} nodes, "
          f"median {nodes[len(nodes) // 2]}")


if __name__ == "__main__":
    main()
