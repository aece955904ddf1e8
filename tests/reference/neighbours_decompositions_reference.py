"""Reference outputs of the decompositions and the nearest-neighbour operators, from scikit-learn's
own fitted estimators.

Writes tests/reference/tables/neighbours_decompositions.txt in the block format of the numeric
transforms' table (case, attr, param, x, expected, end), with one more line, "probabilities", for
the class probabilities of a classifier. Parameters are taken from the fitted objects in the
model format's form:
- PCA and TruncatedSVD: mean_ and components_.
- FastICA: the format whitens with "whitening" and then projects with "components", so it is given
  scikit-learn's whitening_ and its unmixing matrix (components_ = unmixing x whitening).
- KernelPCA: the dual coefficients are the eigenvectors divided by the square roots of their
  eigenvalues, one component per row; the centring statistics are the kernel centerer's.
- KNN: the training rows and labels themselves. KNNImputer: training rows without missing values,
  because scikit-learn takes the next-nearest row in place of a donor without a value and the
  format skips such a donor.
FactorAnalysis, NMF and LatentDirichletAllocation are left out: scikit-learn's transforms solve
for latent values, which the format's projection does not.
"""
import pathlib

import numpy as np
import sklearn
from sklearn import decomposition, impute, neighbors

SEED = 20261220


def _values(a):
    return " ".join(repr(float(v)) for v in np.asarray(a, dtype=np.float64).ravel())


def _matrix(tag, a):
    a = np.atleast_2d(np.asarray(a, dtype=np.float64))
    return f"{tag} {a.shape[0]} {a.shape[1]} {_values(a)}"


def _case(name, op, x, expected, params=(), attrs=(), probabilities=None):
    lines = [f"case {name} {op}"]
    for key, kind, value in attrs:
        lines.append(f"attr {key} {kind} {value}")
    for key, value in params:
        lines.append(_matrix(f"param {key}", value))
    lines.append(_matrix("x", x))
    lines.append(_matrix("expected", expected))
    if probabilities is not None:
        lines.append(_matrix("probabilities", probabilities))
    lines.append("end")
    return "\n".join(lines)


def generate(tests_dir: pathlib.Path):
    rng = np.random.default_rng(SEED)
    train = rng.normal(size=(120, 4)) * [1.0, 2.0, 0.5, 1.5] + [0.0, 1.0, -1.0, 2.0]
    test = rng.normal(size=(6, 4)) * [1.0, 2.0, 0.5, 1.5] + [0.0, 1.0, -1.0, 2.0]
    cases = []

    p = decomposition.PCA(n_components=3).fit(train)
    cases.append(_case("pca", "PCA", test, p.transform(test),
                       [("mean", p.mean_), ("components", p.components_)]))
    t = decomposition.TruncatedSVD(n_components=2, random_state=0).fit(train)
    cases.append(_case("truncated_svd", "TruncatedSVD", test, t.transform(test),
                       [("components", t.components_)]))
    ica = decomposition.FastICA(n_components=3, whiten="unit-variance", random_state=0,
                                max_iter=1000).fit(train)
    cases.append(_case("fast_ica", "FastICA", test, ica.transform(test),
                       [("mean", ica.mean_), ("whitening", ica.whitening_),
                        ("components", ica._unmixing)]))

    fit = train[:40]
    for kernel, attrs in (("rbf", []), ("linear", [("kernel", "s", "linear")]),
                          ("poly", [("kernel", "s", "poly"), ("gamma", "f", "0.3"),
                                    ("coef0", "f", "0.5"), ("degree", "i", "2")])):
        extra = {"gamma": 0.3, "coef0": 0.5, "degree": 2} if kernel == "poly" else {}
        k = decomposition.KernelPCA(n_components=3, kernel=kernel, **extra).fit(fit)
        dual = (k.eigenvectors_ / np.sqrt(k.eigenvalues_)).T
        cases.append(_case(f"kernel_pca_{kernel}", "KernelPCA", test, k.transform(test),
                           [("fit_samples", fit), ("dual_components", dual),
                            ("kernel_center_row_mean", k._centerer.K_fit_rows_),
                            ("kernel_center_all_mean", [k._centerer.K_fit_all_])], attrs))

    labels = (train[:, 0] + 0.5 * train[:, 1] > 0.5).astype(int) + (train[:, 3] > 3).astype(int)
    for metric, extra, attrs in (("euclidean", {}, []),
                                 ("manhattan", {}, [("metric", "s", "manhattan")]),
                                 ("cosine", {"algorithm": "brute"}, [("metric", "s", "cosine")]),
                                 ("minkowski", {"p": 3}, [("metric", "s", "minkowski"),
                                                          ("p", "f", "3.0")])):
        for weights in ("uniform", "distance"):
            c = neighbors.KNeighborsClassifier(n_neighbors=5, weights=weights, metric=metric,
                                               **extra).fit(train, labels)
            cases.append(_case(f"knn_{metric}_{weights}", "KNN", test, c.predict(test).reshape(-1, 1),
                               [("train_features", train), ("train_targets", labels.reshape(-1, 1))],
                               attrs + [("weights", "s", weights), ("n_classes", "i", "3")],
                               c.predict_proba(test)))
    targets = train[:, 0] * 2 - train[:, 2]
    r = neighbors.KNeighborsRegressor(n_neighbors=4, weights="distance").fit(train, targets)
    cases.append(_case("knn_regression", "KNN", test, r.predict(test).reshape(-1, 1),
                       [("train_features", train), ("train_targets", targets.reshape(-1, 1))],
                       [("task", "s", "regression"), ("weights", "s", "distance"),
                        ("n_neighbors", "i", "4")]))
    rc = neighbors.RadiusNeighborsClassifier(radius=2.5).fit(train, labels)
    cases.append(_case("knn_radius", "KNN", test, rc.predict(test).reshape(-1, 1),
                       [("train_features", train), ("train_targets", labels.reshape(-1, 1))],
                       [("neighbor_mode", "s", "radius"), ("radius", "f", "2.5"),
                        ("n_classes", "i", "3")], rc.predict_proba(test)))

    holes = test.copy()
    holes[0, 1] = holes[2, 0] = holes[2, 3] = holes[5, 2] = np.nan
    for weights in ("uniform", "distance"):
        imp = impute.KNNImputer(n_neighbors=3, weights=weights).fit(train)
        cases.append(_case(f"knn_imputer_{weights}", "KNNImputer", holes, imp.transform(holes),
                           [("train_features", train)],
                           [("n_neighbors", "i", "3"), ("weights", "s", weights)]))

    out = tests_dir / "reference" / "tables" / "neighbours_decompositions.txt"
    header = (f"# decompositions and neighbours: scikit-learn {sklearn.__version__}, "
              f"numpy {np.__version__}, seed {SEED}")
    out.write_text(header + "\n" + "\n".join(cases) + "\n")
