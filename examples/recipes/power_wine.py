"""scikit-learn's PowerTransformer on its wine data, standardised: method="yeo-johnson"
(wine_power_yeo_johnson) and method="box-cox" (wine_power_box_cox), one "zyvo.feature"
PowerTransformer node each. Checked at load against the library's transform for every wine and for
rows below and above every column's fitted range (for Yeo-Johnson also negative ones).

The fitted attributes, in the operator's terms:
  method       "yeo_johnson" or "box_cox", with an underscore: scikit-learn's own spelling
               "box-cox" is no name the operator knows, and every name but exactly "box_cox"
               selects Yeo-Johnson
  lambdas      lambdas_
  mean, scale  _scaler.mean_ and _scaler.scale_, the StandardScaler that fit() fitted on the
               transformed training data (private attributes: the same numbers are the mean and
               standard deviation of PowerTransformer(standardize=False).fit_transform(X))
  standardize  standardize

Box-Cox takes positive values only: scikit-learn refuses a row with a value at or below 0, the
operator transforms it as 1e-10.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/power_wine.py
"""
import numpy as np
from sklearn.datasets import load_wine
from sklearn.preprocessing import PowerTransformer

import recipe_text as rt

# scikit-learn's method names as the operator spells them.
METHODS = {"yeo-johnson": "yeo_johnson", "box-cox": "box_cox"}


def model(name, transformer, rows):
    n_features = transformer.n_features_in_
    lines = rt.header(name, "power_wine.py", [
        f"The 13 wine measurements through PowerTransformer(method='{transformer.method}'), "
        "fitted on all 178 wines:",
        f"method = \"{METHODS[transformer.method]}\", lambdas = lambdas_, mean and scale = "
        "_scaler.mean_ and _scaler.scale_.",
    ])
    lines += rt.io_lines([], n_features, [("transformed", "FLOAT32", n_features)])
    lines += rt.operator_lines("power", "zyvo.feature", "PowerTransformer", ["x"], ["transformed"], [
        f'name: "method" s: "{METHODS[transformer.method]}"',
        f'name: "standardize" b: {str(transformer.standardize).lower()}',
        rt.tensor_attribute("lambdas", transformer.lambdas_),
        rt.tensor_attribute("mean", transformer._scaler.mean_),
        rt.tensor_attribute("scale", transformer._scaler.scale_),
    ])
    expected = transformer.transform(rows.astype(np.float64))
    # Single precision: a transformed value is held to a float32 step before it is standardised,
    # which magnesium's scale of 1.6e-4 (lambda near -1.4) turns into up to 3.8e-4; every other
    # column is within 4e-6, and the far rows' large values within a float32 step or two.
    lines += rt.checks("x", rows, [("transformed", rt.float32_tensor(expected))], 5e-4,
                       "every wine, and rows beyond each column's range, as transform gives them",
                       rtol=2e-7)
    rt.write(name, lines)


def main():
    data = load_wine()
    x = rt.as_request(data.data)
    low, high = x.min(axis=0), x.max(axis=0)
    # Box-Cox: positive rows below and above the range; Yeo-Johnson also rows below 0.
    positive = np.vstack([low / 2, high * 1.5])
    negative = -0.1 * (high - low)
    for method, extra in (("yeo-johnson", np.vstack([positive, negative])), ("box-cox", positive)):
        rows = np.vstack([x, extra.astype(np.float32)])
        transformer = PowerTransformer(method=method).fit(data.data)
        model(f"wine_power_{METHODS[method]}", transformer, rows)


if __name__ == "__main__":
    main()
