"""Four of scikit-learn's decompositions on its iris data, each a "zyvo.feature" operator of the
same name whose "components" are not the estimator's components_: FactorAnalysis(n_components=2)
(iris_factor_analysis), SparsePCA(n_components=2) (iris_sparse_pca), FastICA(n_components=3)
(iris_fast_ica) and NMF(n_components=2) (iris_nmf). Checked at load against the library's
transform for every flower (NMF: every flower where the two agree, below) and for rows beyond the
data's range.

Each operator projects, (x - mean) . components^T (FastICA through its whitening first, NMF then
clipped at 0); each estimator's transform does more, which goes into the matrix written:
  FactorAnalysis  transform is the posterior mean of the factors:
                  (x - mean_) . (W / psi)^T . inv(I + (W / psi) . W^T), W = components_,
                  psi = noise_variance_; so components = inv(I + (W / psi) W^T) (W / psi)
  SparsePCA       transform is a ridge regression on components_ (ridge_alpha):
                  components = inv(C C^T + ridge_alpha I) C, C = components_
  FastICA         components_ already holds the whitening (unmixing . whitening_), so with
                  whitening = whitening_ the components are the unmixing matrix,
                  components_ . pinv(whitening_); whitening_ and components_ together whiten twice
  NMF             transform solves a non-negative least-squares problem per row; the operator's
                  max(x . C^T, 0) with C = inv(H H^T) H (pinv(H)^T, H = components_) is the
                  least-squares solution clipped at 0, which is transform's W exactly where no
                  coefficient of that solution is negative; elsewhere the two differ
The operators run in single precision.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/decompositions_iris.py
"""
import numpy as np
from sklearn.datasets import load_iris
from sklearn.decomposition import NMF, FactorAnalysis, FastICA, SparsePCA

import recipe_text as rt


def factor_analysis(fa):
    scaled = fa.components_ / fa.noise_variance_
    posterior = np.linalg.inv(np.eye(len(scaled)) + scaled @ fa.components_.T)
    return [rt.tensor_attribute("mean", fa.mean_),
            rt.tensor_attribute("components", posterior @ scaled)]


def sparse_pca(spca):
    c = spca.components_
    ridge = np.linalg.inv(c @ c.T + spca.ridge_alpha * np.eye(len(c)))
    return [rt.tensor_attribute("mean", spca.mean_), rt.tensor_attribute("components", ridge @ c)]


def fast_ica(ica):
    unmixing = ica.components_ @ np.linalg.pinv(ica.whitening_)
    return [rt.tensor_attribute("mean", ica.mean_),
            rt.tensor_attribute("whitening", ica.whitening_),
            rt.tensor_attribute("components", unmixing)]


def nmf_components(nmf):
    h = nmf.components_
    return np.linalg.solve(h @ h.T, h)


def nmf(model):
    return [rt.tensor_attribute("components", nmf_components(model))]


def write(name, op, estimator, attributes, rows, what):
    n_features = estimator.n_features_in_
    width = estimator.n_components
    lines = rt.header(name, "decompositions_iris.py", [
        f"The four iris measurements through {type(estimator).__name__}(n_components={width}), "
        "fitted on all 150 flowers, as the",
        f"{op} operator: components written so that the operator answers transform.",
    ])
    lines += rt.io_lines([], n_features, [("components", "FLOAT32", width)])
    lines += rt.operator_lines("decompose", "zyvo.feature", op, ["x"], ["components"],
                               attributes)
    expected = estimator.transform(rows.astype(np.float64))
    # Single precision; NMF's transform stops at its own tolerance (1e-4), a few 1e-4 from exact.
    atol = 5e-4 if op == "NMF" else 2e-6
    lines += rt.checks("x", rows, [("components", rt.float32_tensor(expected))], atol, what)
    rt.write(name, lines)


def main():
    data = load_iris()
    x = rt.as_request(data.data)
    low, high = x.min(axis=0), x.max(axis=0)
    rows = np.vstack([x, np.vstack([low / 2, high * 1.5]).astype(np.float32)])
    every = "every flower, and a row below and above the data's range, as transform gives them"
    fitted = [
        ("iris_factor_analysis", "FactorAnalysis", FactorAnalysis(n_components=2, random_state=0),
         factor_analysis),
        ("iris_sparse_pca", "SparsePCA", SparsePCA(n_components=2, random_state=0), sparse_pca),
        ("iris_fast_ica", "FastICA", FastICA(n_components=3, whiten="unit-variance",
                                             random_state=0), fast_ica),
    ]
    for name, op, estimator, attributes in fitted:
        estimator.fit(data.data)
        write(name, op, estimator, attributes(estimator), rows, every)
    model = NMF(n_components=2, init="nndsvda", max_iter=1000, random_state=0).fit(data.data)
    least_squares = rows.astype(np.float64) @ nmf_components(model).T
    agree = rows[(least_squares >= 0).all(axis=1)]
    write("iris_nmf", "NMF", model, nmf(model), agree,
          f"the {len(agree)} of {len(rows)} rows whose least-squares coefficients are all at "
          "least 0, where the operator gives transform's W")


if __name__ == "__main__":
    main()
