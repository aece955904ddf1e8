"""scikit-learn's PolynomialFeatures(degree=2) feeding a LinearRegression on three of its diabetes
measurements (bmi, bp, s5): a "zyvo.feature" PolynomialFeatures node with the fitted powers_, and
a linear body (diabetes_polynomial). Checked at load against the library's transform and predict
for every patient and for rows beyond the columns' ranges.

The fitted transformer, in the operator's terms:
  powers  powers_, one row of exponents per output column, in scikit-learn's column order. The
          operator's own enumeration (min_degree, max_degree, interaction_only, include_bias:
          scikit-learn's names) lists the same terms in another order (1, x2, x2^2, x1, x1 x2,
          ..., the first column's exponent varying slowest), so that coefficients fitted on
          scikit-learn's columns would meet the wrong terms

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/polynomial_diabetes.py
"""
import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import PolynomialFeatures

import recipe_text as rt

COLUMNS = ["bmi", "bp", "s5"]


def main():
    data = load_diabetes()
    picked = [data.feature_names.index(c) for c in COLUMNS]
    pipeline = make_pipeline(PolynomialFeatures(degree=2), LinearRegression())
    pipeline.fit(data.data[:, picked], data.target)
    terms, regression = pipeline.steps[0][1], pipeline.steps[1][1]
    width = terms.n_output_features_
    lines = rt.header("diabetes_polynomial", "polynomial_diabetes.py", [
        "Disease progression from bmi, bp and s5: their polynomial terms up to degree 2",
        f"(PolynomialFeatures(degree=2), {width} columns, powers = powers_), then a linear "
        "regression over them.",
    ])
    lines += rt.io_lines([], len(COLUMNS), [("terms", "FLOAT32", width),
                                            ("progression", "FLOAT64", 1)])
    lines += rt.operator_lines("terms", "zyvo.feature", "PolynomialFeatures", ["x"], ["terms"],
                               [rt.tensor_attribute("powers", terms.powers_)])
    lines += ["nodes {", '  name: "regression"', '  inputs { name { value: "terms" } }',
              '  outputs { name: "progression" }',
              rt.linear_body(regression.coef_, [regression.intercept_]), "}"]
    x = rt.as_request(data.data[:, picked])
    low, high = x.min(axis=0), x.max(axis=0)
    rows = np.vstack([x, np.vstack([low - (high - low), high + (high - low)]).astype(np.float32)])
    request = rows.astype(np.float64)
    expected = [("terms", rt.float32_tensor(terms.transform(request))),
                ("progression",
                 rt.float64_tensor(pipeline.predict(request).reshape(-1, 1)))]
    # The terms run in single precision, a float32 step or so of each.
    lines += rt.checks("x", rows, expected, 1e-7,
                       "every patient, and a row below and above the columns' ranges, as "
                       "transform and predict give them", rtol=2e-7)
    rt.write("diabetes_polynomial", lines)


if __name__ == "__main__":
    main()
