"""Reference model and expected outputs for boosted trees whose stages are weighted.

A GradientBoostingRegressor is fitted with scikit-learn under fixed seeds and written as a tree
ensemble whose trees keep their own leaf values and whose tree_weights are the learning rate, from
the initial prediction as the base score (WEIGHTED_SUM). scikit-learn's raw prediction adds
learning_rate * value to a float64 running sum, stage by stage, from that same start: the
expected column is its predict, which the model must give bit for bit. Thresholds are float64 and
the rows float32-exact, as the library compares float32 features with double thresholds.
"""
import pathlib

import numpy as np
import sklearn
from sklearn.datasets import make_regression
from sklearn.ensemble import GradientBoostingRegressor

import recipe_text as rt

N_FEATURES = 8
TRAIN_ROWS = 600
TEST_ROWS = 300
SCRIPT = "tests/reference/tree_reference.py"


def model_text(comment, model):
    lines = [f"# {comment}", f"# Written by {SCRIPT}; do not edit.",
             f'inputs {{ name: "x" type {{ dtype: FLOAT32 shape: [-1, {N_FEATURES}] }} }}',
             'outputs { name: "y" type { dtype: FLOAT64 shape: [-1, 1] } }',
             "nodes {", '  name: "boosting"', '  inputs { name { value: "x" } }',
             '  outputs { name: "y" }', "  tree_ensemble {", "    aggregation: WEIGHTED_SUM",
             f"    base_scores {{ {rt.tensor(model.init_.constant_.ravel())} }}",
             f"    tree_weights {{ {rt.tensor(np.full(model.n_estimators_, model.learning_rate))} }}"]
    for stage in model.estimators_[:, 0]:
        t = stage.tree_
        lines += rt.tree_lines(t, t.value[:, 0, :1])
    lines += ["  }", "}"]
    return "\n".join(lines) + "\n"


def write_table(path, name, comment, x, y):
    header = [f"# {name}: {comment}",
              f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; written by {SCRIPT}",
              "columns " + " ".join(f"x{j}" for j in range(x.shape[1])) + " y"]
    rows = [" ".join([repr(float(v)) for v in x[r]] + [repr(float(y[r]))])
            for r in range(x.shape[0])]
    path.write_text("\n".join(header + rows) + "\n")


def generate(tests_dir: pathlib.Path):
    fixtures = tests_dir / "fixtures" / "reference"
    tables = tests_dir / "reference" / "tables"
    fixtures.mkdir(parents=True, exist_ok=True)
    tables.mkdir(parents=True, exist_ok=True)
    x, y = make_regression(n_samples=TRAIN_ROWS + TEST_ROWS, n_features=N_FEATURES,
                           n_informative=6, noise=5.0, random_state=12)
    x = x.astype(np.float32)
    model = GradientBoostingRegressor(n_estimators=120, max_depth=3, learning_rate=0.1,
                                      random_state=0).fit(x[:TRAIN_ROWS], y[:TRAIN_ROWS])
    test_x = x[TRAIN_ROWS:]
    expected = model.predict(test_x)
    # predict is the raw prediction: the initial value, then each stage's scaled value added.
    assert np.array_equal(expected, model._raw_predict(test_x).ravel())
    name = "gradient_boosting_regressor"
    comment = ("GradientBoostingRegressor, 120 trees of depth 3, learning rate 0.1 as the trees' "
               "weights")
    (fixtures / f"{name}.pbtxt").write_text(model_text(comment, model))
    write_table(tables / f"{name}.txt", name, comment, test_x, expected)
