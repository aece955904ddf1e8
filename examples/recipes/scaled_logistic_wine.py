"""A StandardScaler feeding a multinomial LogisticRegression on scikit-learn's wine data: an
operator node ("zyvo.feature" StandardScaler) writes the standardised rows, a linear body with a
softmax reads them. Checked at load against the library's predict and predict_proba for every
wine of the data set.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/scaled_logistic_wine.py
"""
from sklearn.datasets import load_wine
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import recipe_text as rt


def main():
    data = load_wine()
    pipeline = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000))
    pipeline.fit(data.data, data.target)
    scaler, logistic = pipeline.steps[0][1], pipeline.steps[1][1]
    n_features = data.data.shape[1]
    n_classes = len(logistic.classes_)
    x = rt.as_request(data.data)
    labels = pipeline.predict(x.astype("float64"))
    probabilities = pipeline.predict_proba(x.astype("float64"))
    lines = rt.header("wine_logistic", "scaled_logistic_wine.py", [
        "Wine cultivar (0, 1, 2) from 13 measurements: standardised, then scored by one",
        "coefficient row per class and turned into probabilities by a softmax.",
    ])
    lines += rt.classifier_io("measurements", n_features, n_classes)
    lines += [
        "nodes {",
        '  name: "standardise"',
        '  domain: "zyvo.feature"',
        '  op: "StandardScaler"',
        '  inputs { name { value: "measurements" } }',
        '  outputs { name: "standardised" }',
        f'  attributes {{ name: "mean" {rt.tensor(scaler.mean_)} }}',
        f'  attributes {{ name: "scale" {rt.tensor(scaler.scale_)} }}',
        "}",
        "nodes {",
        '  name: "cultivar"',
        '  inputs { name { value: "standardised" } }',
        '  outputs { name: "label" }',
        '  outputs { name: "probabilities" }',
        rt.linear_body(logistic.coef_, logistic.intercept_, "SOFTMAX"),
        "}",
    ]
    # The scaler runs in 32-bit floats on a 32-bit input, which moves a probability by ~1e-7.
    lines += rt.classifier_checks("measurements", x, labels, probabilities, 1e-6,
                                  "every wine of the data set, as scikit-learn predicts it")
    rt.write("wine_logistic", lines)


if __name__ == "__main__":
    main()
