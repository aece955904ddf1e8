"""Reference outputs of the numeric feature transforms, from scikit-learn's own fitted transformers.

Writes tests/reference/tables/numeric_transforms.txt: one block per case with the operator, its
attributes, its parameter tensors (taken from the fitted scikit-learn object), an input matrix and
scikit-learn's transform of it. Where the model format's parameters differ from scikit-learn's
attributes the block carries the format's form:
- MinMaxScaler: the format divides by the tensor named "data_max", so it is given scikit-learn's
  data_range_ under that name.
- SplineTransformer: the format takes every knot of a column, so it is given the full knot vectors
  of scikit-learn's fitted B-splines (the extended boundary knots included); inputs stay inside the
  base interval, where scikit-learn does not extrapolate.
- PolynomialFeatures: scikit-learn orders terms by degree, the format enumerates them in
  lexicographic order, so the case gives scikit-learn's powers_ as the explicit "powers" matrix.
- QuantileTransformer: only the uniform output; the format's normal output is an approximation.
"""
import pathlib

import numpy as np
import sklearn
from sklearn import preprocessing

SEED = 20261216


def _values(a):
    return " ".join(repr(float(v)) for v in np.asarray(a, dtype=np.float64).ravel())


def _matrix(tag, a):
    a = np.atleast_2d(np.asarray(a, dtype=np.float64))
    return f"{tag} {a.shape[0]} {a.shape[1]} {_values(a)}"


def _case(name, op, x, expected, params=(), attrs=()):
    lines = [f"case {name} {op}"]
    for key, kind, value in attrs:
        lines.append(f"attr {key} {kind} {value}")
    for key, value in params:
        lines.append(_matrix(f"param {key}", value))
    lines.append(_matrix("x", x))
    lines.append(_matrix("expected", expected))
    lines.append("end")
    return "\n".join(lines)


def generate(tests_dir: pathlib.Path):
    rng = np.random.default_rng(SEED)
    train = rng.normal(loc=[0.0, 3.0, -2.0], scale=[1.0, 2.0, 0.5], size=(200, 3))
    test = rng.normal(loc=[0.0, 3.0, -2.0], scale=[1.0, 2.0, 0.5], size=(6, 3))
    positive_train = np.exp(train / 2)
    positive_test = np.exp(test / 2)
    cases = []

    s = preprocessing.StandardScaler().fit(train)
    cases.append(_case("standard", "StandardScaler", test, s.transform(test),
                       [("mean", s.mean_), ("scale", s.scale_)]))
    r = preprocessing.RobustScaler().fit(train)
    cases.append(_case("robust", "RobustScaler", test, r.transform(test),
                       [("center", r.center_), ("scale", r.scale_)]))
    m = preprocessing.MaxAbsScaler().fit(train)
    cases.append(_case("max_abs", "MaxAbsScaler", test, m.transform(test), [("scale", m.scale_)]))
    mm = preprocessing.MinMaxScaler(feature_range=(-1.0, 2.0)).fit(train)
    cases.append(_case("min_max", "MinMaxScaler", test, mm.transform(test),
                       [("data_min", mm.data_min_), ("data_max", mm.data_range_)],
                       [("feature_range_min", "f", "-1.0"), ("feature_range_max", "f", "2.0")]))
    for norm in ("l1", "l2", "max"):
        n = preprocessing.Normalizer(norm=norm).fit(train)
        cases.append(_case(f"normalizer_{norm}", "Normalizer", test, n.transform(test), [],
                           [("norm", "s", norm)]))

    yj = preprocessing.PowerTransformer(method="yeo-johnson", standardize=True).fit(train)
    cases.append(_case("yeo_johnson", "PowerTransformer", test, yj.transform(test),
                       [("lambdas", yj.lambdas_), ("mean", yj._scaler.mean_),
                        ("scale", yj._scaler.scale_)]))
    bc = preprocessing.PowerTransformer(method="box-cox", standardize=False).fit(positive_train)
    cases.append(_case("box_cox", "PowerTransformer", positive_test, bc.transform(positive_test),
                       [("lambdas", bc.lambdas_)],
                       [("method", "s", "box_cox"), ("standardize", "b", "0")]))

    q = preprocessing.QuantileTransformer(n_quantiles=50, random_state=0).fit(train)
    cases.append(_case("quantile_uniform", "QuantileTransformer", test, q.transform(test),
                       [("quantiles", q.references_), ("references", q.quantiles_.T)]))

    sp = preprocessing.SplineTransformer(n_knots=5, degree=3).fit(train)
    lo, hi = train.min(axis=0), train.max(axis=0)
    inside = lo + (hi - lo) * rng.uniform(0.02, 0.98, size=(6, 3))
    knots = np.stack([b.t for b in sp.bsplines_], axis=1)  # [K, F]: knot k of column j at (k, j)
    cases.append(_case("spline", "SplineTransformer", inside, sp.transform(inside),
                       [("knots", knots)], [("degree", "i", "3")]))

    pf = preprocessing.PolynomialFeatures(degree=3).fit(train)
    cases.append(_case("polynomial", "PolynomialFeatures", test, pf.transform(test),
                       [("powers", pf.powers_)]))

    out = tests_dir / "reference" / "tables" / "numeric_transforms.txt"
    out.parent.mkdir(parents=True, exist_ok=True)
    header = (f"# numeric feature transforms: scikit-learn {sklearn.__version__}, "
              f"numpy {np.__version__}, seed {SEED}\n")
    out.write_text(header + "\n".join(cases) + "\n")
