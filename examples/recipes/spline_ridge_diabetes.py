"""scikit-learn's SplineTransformer(n_knots=5, degree=3) feeding a Ridge on three of its diabetes
measurements (bmi, bp, s5), with include_bias=True (diabetes_spline_ridge) and include_bias=False
(diabetes_spline_ridge_no_bias): each column clipped to its base interval by a "zyvo.core" Clip,
a "zyvo.feature" SplineTransformer over the three, for include_bias=False a "zyvo.core" Gather,
and a linear body. Checked at load against the library's transform and predict for every patient
and for rows below and above the columns' fitted ranges.

The fitted transformer, in the model's terms:
  knots         the knot vectors of bsplines_, one column each: knots[k, j] = bsplines_[j].t[k],
                [n_knots + 2 * degree, n_features], the degree extended knots at either end
                included (the operator takes every knot of a column, as it stands)
  degree        degree
  extrapolation "constant" (the default) holds a value beyond the base interval
                [t[degree], t[-degree - 1]] at that interval's end. The operator extrapolates
                nothing: a Clip per column to its interval in front of it does. A Clip has one
                pair of bounds, so the columns are split, clipped one by one and read side by
                side again by the spline node, which takes several inputs as one matrix
  include_bias  scikit-learn drops the last basis function of each column, the operator's
                include_bias: false the first; so the operator keeps all of them
                (include_bias: true) and a Gather lists every column's but the last

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/spline_ridge_diabetes.py
"""
import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import Ridge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import SplineTransformer

import recipe_text as rt

COLUMNS = ["bmi", "bp", "s5"]


def ints(values):
    return "ints { values: [" + ", ".join(str(int(v)) for v in values) + "] }"


def spline_lines(spline):
    """Split, one Clip per column, the SplineTransformer and, without the bias, the Gather: the
    lines that turn "x" into "splines"."""
    degree = spline.degree
    n_features = spline.n_features_in_
    parts = [f"x{j}" for j in range(n_features)]
    lines = rt.operator_lines("columns", "zyvo.core", "Split", ["x"], parts,
                              [f'name: "sections" {ints([1] * n_features)}'])
    for j, b in enumerate(spline.bsplines_):
        lines += rt.operator_lines(f"clip{j}", "zyvo.core", "Clip", [parts[j]], [f"held{j}"], [
            rt.float_attribute("min", b.t[degree]), rt.float_attribute("max", b.t[-degree - 1])])
    knots = np.stack([b.t for b in spline.bsplines_], axis=1)
    bases = "splines" if spline.include_bias else "all_bases"
    lines += rt.operator_lines("spline", "zyvo.feature", "SplineTransformer",
                               [f"held{j}" for j in range(n_features)], [bases], [
                                   rt.tensor_attribute("knots", knots),
                                   f'name: "degree" i: {degree}',
                                   'name: "include_bias" b: true'])
    if not spline.include_bias:
        n_splines = spline.bsplines_[0].c.shape[1]
        kept = [c for c in range(n_features * n_splines) if (c + 1) % n_splines != 0]
        lines += rt.operator_lines("drop_last", "zyvo.core", "Gather", [bases], ["splines"],
                                   [f'name: "indices" {ints(kept)}'])
    return lines


def model(name, include_bias, data, rows):
    x_fit = data.data[:, [data.feature_names.index(c) for c in COLUMNS]]
    pipeline = make_pipeline(SplineTransformer(n_knots=5, degree=3, include_bias=include_bias),
                             Ridge(alpha=1e-3))
    pipeline.fit(x_fit, data.target)
    spline, ridge = pipeline.steps[0][1], pipeline.steps[1][1]
    width = spline.n_features_out_
    lines = rt.header(name, "spline_ridge_diabetes.py", [
        "Disease progression from bmi, bp and s5: each through SplineTransformer(n_knots=5,",
        f"degree=3, include_bias={include_bias}), constant extrapolation, then a Ridge over the "
        f"{width} spline features.",
    ])
    lines += rt.io_lines([], len(COLUMNS), [("splines", "FLOAT32", width),
                                            ("progression", "FLOAT64", 1)])
    lines += spline_lines(spline)
    lines += ["nodes {", '  name: "ridge"', '  inputs { name { value: "splines" } }',
              '  outputs { name: "progression" }',
              rt.linear_body(ridge.coef_, [ridge.intercept_]), "}"]
    request = rows.astype(np.float64)
    expected = [("splines", rt.float32_tensor(spline.transform(request))),
                ("progression", rt.float64_tensor(pipeline.predict(request).reshape(-1, 1)))]
    # The splines run in single precision (a float32 step or two); the Ridge's coefficients reach
    # a few hundred, which carries those steps into the sixth digit of the prediction.
    lines += rt.checks("x", rows, expected, 2e-7,
                       "every patient, and rows beyond the columns' ranges, as transform and "
                       "predict give them", rtol=2e-6)
    rt.write(name, lines)


def main():
    data = load_diabetes()
    x = rt.as_request(data.data[:, [data.feature_names.index(c) for c in COLUMNS]])
    low, high = x.min(axis=0), x.max(axis=0)
    spread = high - low
    middle = np.median(x, axis=0)
    beyond = np.vstack([low - spread, high + spread, low - 0.1 * spread, high + 0.1 * spread,
                        [low[0] - spread[0], middle[1], high[2] + spread[2]]])
    rows = np.vstack([x, beyond.astype(np.float32)])
    model("diabetes_spline_ridge", True, data, rows)
    model("diabetes_spline_ridge_no_bias", False, data, rows)


if __name__ == "__main__":
    main()
