"""Two of scikit-learn's scalers on its wine data where the fitted names mislead: MinMaxScaler with
feature_range=(-1, 1) (wine_minmax) and with clip=True (wine_minmax_clip), the second followed by
a "zyvo.core" Clip, and StandardScaler(with_mean=False) (wine_standard_no_mean). Checked at load
against the library's transform for every wine and for rows below and above every column's fitted
range.

The fitted attributes, in the operators' terms:
  MinMaxScaler
    data_min           data_min_
    data_max           data_range_ (data_max_ - data_min_): the operator divides by the tensor
                       it calls data_max, so data_max_ written there scales every column wrongly
    feature_range_min  feature_range[0] and feature_range[1], floating-point attributes (f64);
    feature_range_max  written as integers they are ignored and the range stays (0, 1)
    clip=True          a Clip to the feature range after the scaler, its bounds floating-point too
  StandardScaler
    mean               mean_, but only with with_mean=True: with with_mean=False scikit-learn
                       still fits mean_ and does not subtract it, so the model leaves mean out
    scale              scale_ (None with with_std=False: then leave scale out)

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/scalers_wine.py
"""
import numpy as np
from sklearn.datasets import load_wine
from sklearn.preprocessing import MinMaxScaler, StandardScaler

import recipe_text as rt


def minmax_lines(scaler):
    low, high = scaler.feature_range
    scaled = "unclipped" if scaler.clip else "scaled"
    lines = rt.operator_lines("scale", "zyvo.feature", "MinMaxScaler", ["x"], [scaled], [
        rt.tensor_attribute("data_min", scaler.data_min_),
        rt.tensor_attribute("data_max", scaler.data_range_),
        rt.float_attribute("feature_range_min", low),
        rt.float_attribute("feature_range_max", high),
    ])
    if scaler.clip:
        lines += rt.operator_lines("clip", "zyvo.core", "Clip", [scaled], ["scaled"], [
            rt.float_attribute("min", low), rt.float_attribute("max", high)])
    return lines


def standard_lines(scaler):
    attributes = [rt.tensor_attribute("mean", scaler.mean_)] if scaler.with_mean else []
    if scaler.with_std:
        attributes.append(rt.tensor_attribute("scale", scaler.scale_))
    return rt.operator_lines("scale", "zyvo.feature", "StandardScaler", ["x"], ["scaled"],
                             attributes)


def model(name, scaler, comment, node_lines, rows):
    n_features = scaler.n_features_in_
    lines = rt.header(name, "scalers_wine.py", comment)
    lines += rt.io_lines([], n_features, [("scaled", "FLOAT32", n_features)])
    lines += node_lines(scaler)
    expected = scaler.transform(rows.astype(np.float64))
    # Single precision throughout: two or three float32 steps.
    lines += rt.checks("x", rows, [("scaled", rt.float32_tensor(expected))], 5e-7,
                       "every wine, and a row below and above each column's range, as transform "
                       "gives them", rtol=2e-7)
    rt.write(name, lines)


def main():
    data = load_wine()
    x = rt.as_request(data.data)
    spread = x.max(axis=0) - x.min(axis=0)
    beyond = np.vstack([x.min(axis=0) - 0.25 * spread, x.max(axis=0) + 0.25 * spread])
    rows = np.vstack([x, beyond.astype(np.float32)])
    fitted = "fitted on all 178 wines:"
    model("wine_minmax", MinMaxScaler(feature_range=(-1, 1)).fit(data.data), [
        f"The 13 wine measurements through MinMaxScaler(feature_range=(-1, 1)), {fitted}",
        "data_min = data_min_, data_max = data_range_ (the divisor, not data_max_).",
    ], minmax_lines, rows)
    model("wine_minmax_clip", MinMaxScaler(clip=True).fit(data.data), [
        f"The 13 wine measurements through MinMaxScaler(clip=True), {fitted}",
        "data_min = data_min_, data_max = data_range_, then a Clip to the feature range.",
    ], minmax_lines, rows)
    model("wine_standard_no_mean", StandardScaler(with_mean=False).fit(data.data), [
        f"The 13 wine measurements through StandardScaler(with_mean=False), {fitted}",
        "scale = scale_ and no mean: scikit-learn fits mean_ but does not subtract it.",
    ], standard_lines, rows)


if __name__ == "__main__":
    main()
