"""scikit-learn's QuantileTransformer on its diabetes data, with the uniform output
(diabetes_quantile_uniform) and the normal output (diabetes_quantile_normal): one
"zyvo.feature" QuantileTransformer node each. Checked at load against the library's transform for
every row of the data set and for a row below and a row above every column's fitted range.

The fitted attributes, in the operator's terms:
  quantiles    references_, the n_quantiles levels in [0, 1] that every column shares
  references   quantiles_ transposed: column 0's n_quantiles points, then column 1's, and so on
               (quantiles_ is [n_quantiles, n_features], one column of points per feature)
Written the other way round, the references hold no column's points and the model is refused.

A request's values are float32, and the operator compares them with float32 references where
scikit-learn compares them with its double quantiles_. So each reference is written as the float32
that makes scikit-learn's choice for every float32 value: the least float32 not below it, and the
first of each column as the greatest float32 not above it (a value at or below it is the first
level). The normal output's ends are scikit-learn's own: a value less than 1e-7 above the first
point or below the last is at the end, so the first and last points move by that much.

Where the two must differ:
- Ties: at a value equal to a reference point that repeats, the operator takes the last of the
  repeated levels and scikit-learn their mean. The diabetes values are no float32 numbers, so no
  request ties with them.
- The normal output's inverse normal is Abramowitz and Stegun's approximation 26.2.23, within
  4.5e-4 of scipy's norm.ppf (the checks of the normal model allow that much), and in single
  precision a level within 1e-4 of 0 or 1 is held to steps of 6e-8, which moves it further.
- At and beyond a column's ends the operator answers +-5.1663 in single precision, where
  scikit-learn clips at +-5.19934 (norm.ppf(1e-7)). The normal model follows the operator with a
  "zyvo.core/Derive" that answers scikit-learn's value there.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/quantile_diabetes.py
"""
import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.preprocessing import QuantileTransformer

import recipe_text as rt

# scikit-learn's BOUNDS_THRESHOLD: the normal output's ends reach this far into the fitted range.
BOUNDS = 1e-7
# The operator's single-precision ends are +-5.1663; every other answer is nearer 0 than 5.1.
OPERATOR_END = 5.16


def first_end(first):
    """The greatest float32 f with f - BOUNDS < first, as scikit-learn computes it in double."""
    f = rt.float32_at_or_below(first + BOUNDS)
    while not float(f) - BOUNDS < first:
        f = np.nextafter(f, np.float32(-np.inf))
    while float(np.nextafter(f, np.float32(np.inf))) - BOUNDS < first:
        f = np.nextafter(f, np.float32(np.inf))
    return f


def last_end(last):
    """The least float32 f with f + BOUNDS > last."""
    return -first_end(-last)


def references(qt):
    """quantiles_ column after column, as float32 points that choose as scikit-learn does."""
    columns = []
    for points in qt.quantiles_.T:
        written = rt.float32_at_or_above(points)
        if qt.output_distribution == "normal":
            low, high = first_end(points[0]), last_end(points[-1])
            written = np.clip(written, low, high)
            written[0], written[-1] = low, high
        else:
            written[0] = rt.float32_at_or_below(points[:1])[0]
        columns.append(written)
    return np.array(columns, dtype=np.float32)


def quantile_node(qt, source, target):
    points = references(qt)
    levels = qt.references_.astype(np.float32)
    return [
        "nodes {",
        '  name: "quantiles"',
        '  domain: "zyvo.feature"',
        '  op: "QuantileTransformer"',
        f'  inputs {{ name {{ value: "{source}" }} }}',
        f'  outputs {{ name: "{target}" }}',
        f'  attributes {{ name: "quantiles" {rt.tensor(levels, f32=True)} }}',
        f'  attributes {{ name: "references" {rt.tensor(points, f32=True)} }}',
        f'  attributes {{ name: "output_distribution" s: "{qt.output_distribution}" }}',
        "}",
    ]


def apply(function, *arguments):
    listed = " ".join(f"arguments {{ {a} }}" for a in arguments)
    return f'apply {{ function: "{function}" {listed} }}'


def ends_node(source, target, end):
    """Each value of `source` at the operator's ends (|y| >= OPERATOR_END) as scikit-learn's end,
    with its sign; every other value as it is."""
    y = f'ref {{ value: "{source}" }}'
    at_end = apply("greater_or_equal", apply("abs", y), f"literal {{ double_value: {OPERATOR_END} }}")
    moved = apply("multiply", apply("sign", y), f"literal {{ double_value: {end!r} }}")
    return [
        "nodes {",
        '  name: "ends"',
        '  domain: "zyvo.core"',
        '  op: "Derive"',
        f'  inputs {{ name {{ value: "{source}" }} }}',
        f'  outputs {{ name: "{target}" }}',
        f'  attributes {{ name: "expr" expr {{ {apply("if", at_end, moved, y)} }} }}',
        "}",
    ]


def model(data, rows, distribution):
    qt = QuantileTransformer(n_quantiles=len(data.data), output_distribution=distribution)
    qt.fit(data.data)
    n_features = data.data.shape[1]
    name = f"diabetes_quantile_{distribution}"
    lines = rt.header(name, "quantile_diabetes.py", [
        f"The ten diabetes measurements through QuantileTransformer(output_distribution='{distribution}'),",
        f"fitted on all {len(data.data)} patients: quantiles = references_, references = quantiles_"
        " transposed.",
    ])
    lines += rt.io_lines([], n_features, [(distribution, "FLOAT32", n_features)])
    expected = qt.transform(rows.astype(np.float64))
    if distribution == "uniform":
        lines += quantile_node(qt, "x", distribution)
        # Single precision throughout: one float32 step near 1.
        atol = 1e-7
    else:
        lines += quantile_node(qt, "x", "operator_scores")
        lines += ends_node("operator_scores", distribution, float(expected.max()))
        atol = 4.5e-4
    lines += rt.checks("x", rows, [(distribution, rt.float32_tensor(expected))], atol,
                       "every patient, and a row beyond each end, as transform gives them")
    rt.write(name, lines)


def main():
    data = load_diabetes()
    x = rt.as_request(data.data)
    beyond = np.vstack([x.min(axis=0) - 0.05, x.max(axis=0) + 0.05]).astype(np.float32)
    rows = np.vstack([x, beyond])
    model(data, rows, "uniform")
    model(data, rows, "normal")


if __name__ == "__main__":
    main()
