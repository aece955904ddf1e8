"""KBinsDiscretizer(n_bins=[3, 4, 5, 6, 3, ...], encode="ordinal", strategy="quantile") feeding a
LogisticRegression on scikit-learn's breast cancer data: a "zyvo.feature" Bucketizer writes each column's bin index, a
linear body with a sigmoid reads them. Checked at load against the library's predict and
predict_proba for every tumour of the data set.

The fitted bin_edges_, in the Bucketizer's terms:
  boundaries        every column's inner edges (bin_edges_[j][1:-1]), column after column; the
                    outer edges bound nothing, since transform puts a value below the first inner
                    edge in bin 0 and one above the last in the last bin
  boundary_offsets  where each column's edges start, and one more entry where the last column's
                    end: columns + 1 entries. Column j uses boundaries[offsets[j]:offsets[j + 1]];
                    without that last entry the last column would read the whole list
A value equal to an edge goes to the bin above it, as numpy's searchsorted(side="right") puts it.
The columns have 3 to 6 bins here, so their runs of edges differ in length (scikit-learn also
drops bins narrower than 1e-8, which shortens a column's run the same way).

A request's values are float32, and the Bucketizer reads its boundaries as float32 constants
where scikit-learn compares with double edges: each edge is written as the least float32 not below
it, which a float32 value reaches exactly when it reaches the edge.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/binned_logistic_cancer.py
"""
import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import KBinsDiscretizer

import recipe_text as rt


# Bins per column, 3 to 6 in turn.
BINS = [3 + j % 4 for j in range(30)]


def main():
    data = load_breast_cancer()
    x = rt.as_request(data.data)
    pipeline = make_pipeline(
        KBinsDiscretizer(n_bins=BINS, encode="ordinal", strategy="quantile"),
        LogisticRegression(max_iter=5000))
    pipeline.fit(data.data, data.target)
    bins, logistic = pipeline.steps[0][1], pipeline.steps[1][1]
    inner = [edges[1:-1] for edges in bins.bin_edges_]
    boundaries = rt.float32_at_or_above(np.concatenate(inner))
    offsets = np.concatenate([[0], np.cumsum([len(edges) for edges in inner])])
    n_features = data.data.shape[1]
    lines = rt.header("cancer_binned_logistic", "binned_logistic_cancer.py", [
        "Benign (1) or malignant (0) from 30 measurements of a tumour's cell nuclei: each",
        "measurement's quantile bin (KBinsDiscretizer, 3 to 6 bins, ordinal), then a logistic",
        "regression over the bin indices.",
    ])
    lines += rt.classifier_io("measurements", n_features, 2)
    lines += [
        "nodes {",
        '  name: "bins"',
        '  domain: "zyvo.feature"',
        '  op: "Bucketizer"',
        '  inputs { name { value: "measurements" } }',
        '  outputs { name: "bin_indices" }',
        f'  attributes {{ name: "boundaries" {rt.tensor(boundaries, f32=True)} }}',
        f'  attributes {{ name: "boundary_offsets" {rt.tensor(offsets, f32=True)} }}',
        "}",
        "nodes {",
        '  name: "diagnosis"',
        '  inputs { name { value: "bin_indices" } }',
        '  outputs { name: "label" }',
        '  outputs { name: "probabilities" }',
        rt.linear_body(logistic.coef_[0], logistic.intercept_, "SIGMOID"),
        "}",
    ]
    rows = x.astype(np.float64)
    lines += rt.classifier_checks("measurements", x, pipeline.predict(rows),
                                  pipeline.predict_proba(rows), 1e-7,
                                  "every tumour of the data set, as scikit-learn predicts it")
    rt.write("cancer_binned_logistic", lines)


if __name__ == "__main__":
    main()
