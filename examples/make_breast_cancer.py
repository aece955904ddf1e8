"""Writes examples/models/breast_cancer/1/model.pbtxt: a StandardScaler feeding a binary
LogisticRegression, fitted with scikit-learn on its breast cancer data set (569 tumours, four of
the 30 measurements). The model file checks itself at load against the library's own predictions
for a few tumours of the data set, the README's example among them.

Run with Debian's interpreter, which sees python3-sklearn: /usr/bin/python3 examples/make_breast_cancer.py
"""
import pathlib

import numpy as np
import sklearn
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

FEATURES = ["worst radius", "worst texture", "worst smoothness", "worst concave points"]
# Rows of the data set checked at load; row 19 is the README's example.
CHECK_ROWS = [0, 19, 21, 40]
OUT = pathlib.Path(__file__).resolve().parent / "models" / "breast_cancer" / "1" / "model.pbtxt"


def values(array):
    # The shortest text that reads back as the same value of the array's own precision.
    return "[" + ", ".join(np.format_float_positional(v, unique=True, trim="-")
                           for v in np.asarray(array).ravel()) + "]"


def f64(array, shape):
    dims = ", ".join(str(d) for d in shape)
    return f"type {{ dtype: FLOAT64 shape: [{dims}] }} float64_data {{ values: {values(array)} }}"


def f32(array, shape):
    dims = ", ".join(str(d) for d in shape)
    return f"type {{ dtype: FLOAT32 shape: [{dims}] }} float32_data {{ values: {values(array)} }}"


def main():
    data = load_breast_cancer()
    columns = [list(data.feature_names).index(name) for name in FEATURES]
    x = data.data[:, columns]
    y = data.target  # 0 malignant, 1 benign
    pipeline = make_pipeline(StandardScaler(), LogisticRegression())
    pipeline.fit(x, y)
    scaler, logistic = pipeline.steps[0][1], pipeline.steps[1][1]

    # As a request carries them: the server reads numeric inputs as 32-bit floats.
    check_x = x[CHECK_ROWS].astype(np.float32)
    labels = pipeline.predict(check_x.astype(np.float64))
    probabilities = pipeline.predict_proba(check_x.astype(np.float64))
    n = len(CHECK_ROWS)
    text = f"""# Breast tumours from four measurements of their cell nuclei, each the mean of the three largest
# values in the tumour's image: radius, texture, smoothness and concave points. The measurements are
# standardised, then scored by a logistic regression; label 0 is malignant, 1 benign.
# Fitted with scikit-learn {sklearn.__version__} on its breast cancer data set; written by
# examples/make_breast_cancer.py, do not edit.
metadata {{
  name: "breast_cancer"
  version: "1"
  producer: "zyvo examples"
  doc_string: "StandardScaler and LogisticRegression over [worst_radius, worst_texture, worst_smoothness, worst_concave_points]"
}}
inputs {{
  name: "measurements"
  type {{ dtype: FLOAT32 shape: [-1, 4] }}
  description: "worst radius, worst texture, worst smoothness, worst concave points"
}}
outputs {{ name: "label" type {{ dtype: INT64 shape: [-1, 1] }} description: "0 malignant, 1 benign" }}
outputs {{ name: "probabilities" type {{ dtype: FLOAT64 shape: [-1, 2] }} }}
nodes {{
  name: "standardise"
  domain: "zyvo.feature"
  op: "StandardScaler"
  inputs {{ name {{ value: "measurements" }} }}
  outputs {{ name: "standardised" }}
  attributes {{ name: "mean" tensor {{ {f64(scaler.mean_, [1, 4])} }} }}
  attributes {{ name: "scale" tensor {{ {f64(scaler.scale_, [1, 4])} }} }}
}}
nodes {{
  name: "diagnosis"
  inputs {{ name {{ value: "standardised" }} }}
  outputs {{ name: "label" }}
  outputs {{ name: "probabilities" }}
  linear {{
    task_type: BINARY
    coefficients {{ tensor {{ {f64(logistic.coef_[0], [4])} }} }}
    intercept {{ tensor {{ {f64(logistic.intercept_, [1])} }} }}
    post_transform: SIGMOID
  }}
}}
# Tumours {CHECK_ROWS} of the data set with the library's labels and probabilities, checked when
# the model loads.
tensor_entries {{
  id: "check_in"
  dense {{ name: "measurements" {f32(check_x, [n, 4])} }}
}}
tensor_entries {{
  id: "check_label"
  dense {{ name: "label" type {{ dtype: INT64 shape: [{n}, 1] }} int64_data {{ values: [{", ".join(str(int(v)) for v in labels)}] }} }}
}}
tensor_entries {{
  id: "check_probabilities"
  dense {{ name: "probabilities" {f64(probabilities, [n, 2])} }}
}}
verification {{
  cases {{
    inputs {{ id: "check_in" }}
    expected_outputs {{ id: "check_label" }}
    expected_outputs {{ id: "check_probabilities" }}
    description: "four tumours of the data set, as scikit-learn predicts them"
  }}
  # The server standardises in 32-bit floats, which moves a probability by about 1e-8.
  tolerance {{ atol {{ double_value: 1e-7 }} rtol {{ double_value: 0 }} }}
}}
warmup {{ cases {{ inputs {{ id: "check_in" }} repeat: 2 }} }}
"""
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(text)
    for row, features, label, p in zip(CHECK_ROWS, check_x, labels, probabilities):
        print(f"row {row}: {values(features)} -> label {label}, probabilities {values(p)}")


if __name__ == "__main__":
    main()
