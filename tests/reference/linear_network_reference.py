"""Linear models and dense networks fitted with scikit-learn, written as model files with tables of
the library's own predictions.

Models: LogisticRegression (binary and multinomial), LinearRegression, MLPClassifier (binary with
ReLU, three classes with tanh and with the logistic function) and MLPRegressor. Weights are
written as float64 lists (the models run in double) except for one network written as float32
lists, whose expected values come from the library on the float32-rounded weights. Inputs are
float32 values, as a request carries them.

Where the model format departs from the library, the tables follow the library and the C++ test
says so: the format labels a probability of exactly 0.5 as class 1, and its labels are class
indices (the fitted classes here are 0..k-1, so the two agree).
"""
import pathlib
import warnings

import numpy as np
import sklearn
from sklearn.datasets import make_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.neural_network import MLPClassifier, MLPRegressor

# The recipes' writers (examples/recipes/, on the path make_reference.py sets).
from recipe_text import linear_body, tensor

TEST_ROWS = 24
ACTIVATIONS = {"identity": "IDENTITY", "logistic": "LOGISTIC", "tanh": "TANH", "relu": "RELU",
               "softmax": "SOFTMAX"}


def model_text(comment, n_features, outputs, body):
    lines = [f"# {comment}", "# Written by tests/reference/linear_network_reference.py; do not edit.",
             f'inputs {{ name: "x" type {{ dtype: FLOAT32 shape: [-1, {n_features}] }} }}']
    for name, dtype, cols in outputs:
        lines.append(f'outputs {{ name: "{name}" type {{ dtype: {dtype} shape: [-1, {cols}] }} }}')
    lines.append("nodes {")
    lines.append('  name: "model"')
    lines.append('  inputs { name { value: "x" } }')
    for name, _, _ in outputs:
        lines.append(f'  outputs {{ name: "{name}" }}')
    lines.append(body)
    lines.append("}")
    return "\n".join(lines) + "\n"


def classifier_outputs(n_classes, precision="FLOAT64"):
    return [("label", "INT64", 1), ("probability", precision, max(n_classes, 2))]


def write_table(path, name, comment, x, columns):
    header = [f"# {name}: {comment}",
              f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; "
              "written by tests/reference/linear_network_reference.py",
              "columns " + " ".join(f"x{j}" for j in range(x.shape[1])) + " " +
              " ".join(label for label, _ in columns)]
    rows = []
    for r in range(x.shape[0]):
        cells = [repr(float(v)) for v in x[r]]
        for _, data in columns:
            cells.append(repr(float(data[r])))
        rows.append(" ".join(cells))
    path.write_text("\n".join(header + rows) + "\n")


def classifier_columns(labels, proba):
    columns = [("label", labels)]
    for k in range(proba.shape[1]):
        columns.append((f"p{k}", proba[:, k]))
    return columns


def split(x, y):
    train_x, test_x = x[:-TEST_ROWS], x[-TEST_ROWS:]
    # Requests carry float32: the expected values are computed on the rounded inputs.
    test_x = test_x.astype(np.float32).astype(np.float64)
    return train_x, y[:-TEST_ROWS], test_x


def network_body(model, f32):
    layers = []
    activations = [model.activation] * (len(model.coefs_) - 1) + [model.out_activation_]
    for coef, bias, activation in zip(model.coefs_, model.intercepts_, activations):
        layers.append(f"    layers {{ weights {{ {tensor(coef.T, f32)} }} "
                      f"bias {{ {tensor(bias, f32)} }} activation: {ACTIVATIONS[activation]} }}")
    return "  neural_network {\n" + "\n".join(layers) + "\n  }"


def round_network(model):
    model.coefs_ = [c.astype(np.float32).astype(np.float64) for c in model.coefs_]
    model.intercepts_ = [b.astype(np.float32).astype(np.float64) for b in model.intercepts_]


def generate(tests_dir: pathlib.Path):
    fixtures = tests_dir / "fixtures" / "reference"
    tables = tests_dir / "reference" / "tables"
    fixtures.mkdir(parents=True, exist_ok=True)
    tables.mkdir(parents=True, exist_ok=True)
    warnings.simplefilter("ignore", ConvergenceWarning)

    def emit(name, comment, n_features, outputs, body, x, columns):
        (fixtures / f"{name}.pbtxt").write_text(model_text(comment, n_features, outputs, body))
        write_table(tables / f"{name}.txt", name, comment, x, columns)

    # Linear models.
    x, y = make_classification(n_samples=224, n_features=5, n_informative=3, random_state=3)
    train_x, train_y, test_x = split(x, y)
    logistic = LogisticRegression(random_state=0).fit(train_x, train_y)
    body = linear_body(logistic.coef_[0], logistic.intercept_, "SIGMOID")
    emit("logistic_binary", "LogisticRegression, two classes", 5, classifier_outputs(2), body,
         test_x, classifier_columns(logistic.predict(test_x), logistic.predict_proba(test_x)))

    x, y = make_classification(n_samples=324, n_features=6, n_informative=4, n_classes=3,
                               random_state=5)
    train_x, train_y, test_x = split(x, y)
    multinomial = LogisticRegression(random_state=0, max_iter=1000).fit(train_x, train_y)
    body = linear_body(multinomial.coef_, multinomial.intercept_, "SOFTMAX")
    emit("logistic_multinomial", "LogisticRegression, three classes (multinomial)", 6,
         classifier_outputs(3), body, test_x,
         classifier_columns(multinomial.predict(test_x), multinomial.predict_proba(test_x)))

    x, y = make_regression(n_samples=124, n_features=4, noise=0.5, random_state=7)
    train_x, train_y, test_x = split(x, y)
    regression = LinearRegression().fit(train_x, train_y)
    body = linear_body(regression.coef_, [regression.intercept_])
    emit("linear_regression", "LinearRegression, one target", 4, [("y", "FLOAT64", 1)], body,
         test_x, [("y", regression.predict(test_x))])

    # Dense networks.
    x, y = make_classification(n_samples=324, n_features=4, n_informative=3, n_redundant=0,
                               random_state=11)
    train_x, train_y, test_x = split(x, y)
    net = MLPClassifier(hidden_layer_sizes=(8, 6), activation="relu", max_iter=600,
                        random_state=0).fit(train_x, train_y)
    emit("mlp_binary_relu", "MLPClassifier, two classes, ReLU (8, 6)", 4, classifier_outputs(2),
         network_body(net, False), test_x,
         classifier_columns(net.predict(test_x), net.predict_proba(test_x)))

    x, y = make_classification(n_samples=424, n_features=5, n_informative=4, n_redundant=0,
                               n_classes=3, random_state=13)
    train_x, train_y, test_x = split(x, y)
    for activation, f32 in (("tanh", False), ("logistic", True)):
        net = MLPClassifier(hidden_layer_sizes=(10,), activation=activation, max_iter=800,
                            random_state=1).fit(train_x, train_y)
        if f32:
            round_network(net)
        precision = "FLOAT32" if f32 else "FLOAT64"
        name = f"mlp_multiclass_{activation}"
        note = " (float32 weights)" if f32 else ""
        emit(name, f"MLPClassifier, three classes, {activation} (10){note}", 5,
             classifier_outputs(3, precision), network_body(net, f32), test_x,
             classifier_columns(net.predict(test_x), net.predict_proba(test_x)))

    x, y = make_regression(n_samples=224, n_features=3, noise=1.0, random_state=17)
    y = y / np.std(y)
    train_x, train_y, test_x = split(x, y)
    net = MLPRegressor(hidden_layer_sizes=(12,), activation="relu", max_iter=1500,
                       random_state=2).fit(train_x, train_y)
    emit("mlp_regressor_relu", "MLPRegressor, ReLU (12)", 3, [("y", "FLOAT64", 1)],
         network_body(net, False), test_x, [("y", net.predict(test_x))])
