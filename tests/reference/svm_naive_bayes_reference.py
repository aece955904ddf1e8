"""Reference models and expected outputs for the SVM and naive Bayes families.

Models are fitted with scikit-learn under fixed seeds; the expected outputs are computed here in
numpy from the fitted parameters by the model format's own rules, and checked against
scikit-learn where the two agree. Where the format departs from the library, the tables follow
the format:
- binary SVC probabilities are the Platt pair [p, 1 - p], p = 1 / (1 + exp(B - A s)) on the fitted
  probA_, probB_ and the decision value s, without libsvm's clamp to [1e-7, 1 - 1e-7] (not
  predict_proba);
- 3-class SVC probabilities are the format's pairwise coupling (libsvm's method with a 1e-7 floor
  on each updated probability and no renormalisation) of the Platt-scaled pairwise decision
  values, and the label is their argmax (not the one-vs-one vote);
- GaussianNB is exported with variance_epsilon 0, since var_ already holds the smoothing;
- Bernoulli absence terms are ln(K - e^p), K = 1.000000001 in double and exactly 1 in float;
- naive Bayes models are float32 models: joint log-likelihoods and softmax in float32.
"""
import pathlib

import numpy as np
import sklearn
from sklearn.naive_bayes import BernoulliNB, CategoricalNB, GaussianNB, MultinomialNB
from sklearn.svm import SVC

# The recipes' writers (examples/recipes/, on the path make_reference.py sets).
from recipe_text import KERNELS, io_lines, svm_model_lines, tensor_text

TABLE = "svm_naive_bayes.txt"
N_FEATURES = 4
N_ROWS = 7


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def kernel_matrix(kind, X, sv, gamma, coef0, degree):
    dot = X @ sv.T
    if kind == "linear":
        return dot
    if kind == "poly":
        return (gamma * dot + coef0) ** degree
    if kind == "rbf":
        d2 = ((X[:, None, :] - sv[None, :, :]) ** 2).sum(axis=2)
        return np.exp(-gamma * d2)
    return np.tanh(gamma * dot + coef0)


def platt(dec, a, b):
    f = dec * a + b
    return np.exp(-f) / (1 + np.exp(-f)) if f >= 0 else 1 / (1 + np.exp(f))


def couple(r):
    k = r.shape[0]
    Q = np.zeros((k, k))
    for t in range(k):
        Q[t, t] = sum(r[j, t] ** 2 for j in range(k) if j != t)
        for j in range(t):
            Q[t, j] = Q[j, t]
        for j in range(t + 1, k):
            Q[t, j] = -r[j, t] * r[t, j]
    p = np.full(k, 1.0 / k)
    Qp = np.zeros(k)
    eps = 0.005 / k
    for _ in range(max(100, k)):
        Qp = Q @ p
        pQp = float(p @ Qp)
        if np.max(np.abs(Qp - pQp)) < eps:
            break
        for t in range(k):
            diff = (pQp - Qp[t]) / Q[t, t]
            p[t] += diff
            pQp = (pQp + diff * (diff * Q[t, t] + 2 * Qp[t])) / ((1 + diff) * (1 + diff))
            Qp = (Qp + diff * Q[t, :]) / (1 + diff)
            p = p / (1 + diff)
            p[t] = max(p[t], 1e-7)
    return p


def svm_datasets(rng):
    centres = np.array([[0, 0, 0, 0], [1.5, 1, -0.5, 0.5], [-1, 1.5, 1, -1]], dtype=float)
    X = np.concatenate([c + rng.normal(0, 0.9, size=(30, N_FEATURES)) for c in centres])
    y = np.repeat(np.arange(3), 30)
    X = f32(X)
    test = f32(rng.normal(0, 1.2, size=(N_ROWS, N_FEATURES)) + 0.2)
    return X, y, test


def svm_case(name, kind, X, y, test, dtype, entries, fixtures):
    model = SVC(kernel=kind, C=1.0, gamma=0.3, coef0=0.5, degree=3, probability=True,
                decision_function_shape="ovo", random_state=0).fit(X, y)
    k = len(model.classes_)
    cast = f32 if dtype == "float" else (lambda a: np.asarray(a, dtype=np.float64))
    sv = cast(model.support_vectors_)
    dual = cast(model.dual_coef_)
    intercept = cast(model.intercept_)
    prob_a, prob_b = cast(model.probA_), cast(model.probB_)
    gamma = float(np.float32(0.3)) if dtype == "float" else 0.3
    coef0 = float(np.float32(0.5)) if dtype == "float" else 0.5
    K = kernel_matrix(kind, test, sv, gamma, coef0, 3)
    if k == 2:
        s = K @ dual[0] + intercept[0]
        assert np.allclose(s, model.decision_function(test), atol=1e-4), name
        p = 1 / (1 + np.exp(prob_b[0] - prob_a[0] * s))
        probabilities = np.stack([p, 1 - p], axis=1)
        assert np.all(np.abs(s) > 1e-3), f"{name}: a decision value near 0"
        labels = (s >= 0).astype(np.int64)
    else:
        starts = np.concatenate([[0], np.cumsum(model.n_support_)])
        probabilities = np.zeros((len(test), k))
        decisions = []
        for row in range(len(test)):
            r = np.zeros((k, k))
            pi = 0
            row_decisions = []
            for i in range(k):
                for j in range(i + 1, k):
                    si, sj = slice(starts[i], starts[i + 1]), slice(starts[j], starts[j + 1])
                    dec = (intercept[pi] + dual[j - 1, si] @ K[row, si] + dual[i, sj] @ K[row, sj])
                    row_decisions.append(dec)
                    q = float(platt(dec, prob_a[pi], prob_b[pi]))
                    q = min(max(q, 1e-7), 0.9999999)
                    r[i, j], r[j, i] = q, 1 - q
                    pi += 1
            decisions.append(row_decisions)
            probabilities[row] = couple(r)
        assert np.allclose(decisions, model.decision_function(test), atol=1e-4), name
        ordered = np.sort(probabilities, axis=1)
        assert np.all(ordered[:, -1] - ordered[:, -2] > 1e-3), f"{name}: a near tie"
        labels = np.argmax(probabilities, axis=1).astype(np.int64)
    fixtures[name] = svm_model_lines(
        [f"An SVC ({kind} kernel, {k} classes, probability=True) in {dtype}; "
         "reference values in tests/reference/tables/" + TABLE + "."],
        model, dtype, N_FEATURES, ("probabilities", 2 if k == 2 else k))
    tolerance = 2e-4 if dtype == "float" else 1e-9
    entries.append((name, tolerance, test, [("label", labels), ("probabilities", probabilities)]))


def softmax32(jll):
    jll = jll.astype(np.float32)
    m = jll.max(axis=1, keepdims=True)
    e = np.exp(jll - m)
    return e / e.sum(axis=1, keepdims=True)


def nb_cases(rng, entries, fixtures):
    C = 3
    n_rows = N_ROWS
    # Gaussian over continuous features.
    centres = np.array([[0, 0, 0, 0], [1, 2, -1, 0.5], [-1, 1, 2, -1]], dtype=float)
    X = f32(np.concatenate([c + rng.normal(0, 1, size=(40, N_FEATURES)) for c in centres]))
    y = np.repeat(np.arange(C), 40)
    test = f32(rng.normal(0.3, 1.3, size=(n_rows, N_FEATURES)))
    g = GaussianNB().fit(X, y)
    means, var, priors = f32(g.theta_), f32(g.var_), f32(np.log(g.class_prior_))
    jll = priors + np.stack([
        -0.5 * (((test - means[c]) ** 2) / var[c] + np.log(2 * np.pi * var[c])).sum(axis=1)
        for c in range(C)], axis=1)
    assert np.allclose(softmax32(jll), g.predict_proba(test), atol=1e-4)
    body = gaussian_nb_body(means, var, "float")
    nb_fixture("nb_gaussian", "A GaussianNB (var_ holds the smoothing)", priors, body, test, jll,
               entries, fixtures)

    # Multinomial over counts.
    rates = rng.uniform(0.5, 4, size=(C, N_FEATURES))
    Xc = np.concatenate([rng.poisson(rates[c], size=(40, N_FEATURES)) for c in range(C)])
    test_c = f32(rng.poisson(2, size=(n_rows, N_FEATURES)))
    m = MultinomialNB().fit(Xc, y)
    flp, priors = f32(m.feature_log_prob_), f32(m.class_log_prior_)
    jll = priors + test_c @ flp.T
    assert np.allclose(softmax32(jll), m.predict_proba(test_c), atol=1e-4)
    body = ["    multinomial {",
            f"      feature_log_prob {{ {tensor_text(flp, 'float', [C, N_FEATURES])} }}", "    }"]
    nb_fixture("nb_multinomial", "A MultinomialNB", priors, body, test_c, jll, entries, fixtures)

    # Bernoulli with a threshold of 0.5; test values include the threshold itself (absent).
    b = BernoulliNB(binarize=0.5).fit(X, y)
    flp, priors = f32(b.feature_log_prob_), f32(b.class_log_prior_)
    test_b = test.copy()
    test_b[0, 0] = 0.5
    present = (test_b > np.float32(0.5)).astype(float)
    absent = np.log(1.0 - np.exp(flp))  # float model: K rounds to exactly 1
    jll = priors + present @ flp.T + (1 - present) @ absent.T
    assert np.allclose(softmax32(jll), b.predict_proba(test_b), atol=1e-4)
    body = ["    bernoulli {",
            f"      feature_log_prob {{ {tensor_text(flp, 'float', [C, N_FEATURES])} }}",
            "      binarize_threshold { double_value: 0.5 }", "    }"]
    nb_fixture("nb_bernoulli", "A BernoulliNB (binarize=0.5)", priors, body, test_b, jll, entries,
               fixtures)

    # Categorical over small integer categories, of different counts per feature.
    counts = [3, 2, 4, 3]
    Xk = np.stack([rng.integers(0, n, size=120) for n in counts], axis=1)
    Xk[y == 1, 0] = rng.integers(1, 3, size=40)
    Xk[y == 2, 2] = rng.integers(2, 4, size=40)
    test_k = np.stack([rng.integers(0, n, size=n_rows) for n in counts], axis=1)
    k = CategoricalNB(min_categories=counts).fit(Xk, y)
    offsets = np.concatenate([[0], np.cumsum(counts)[:-1]])
    table = np.concatenate([f32(k.feature_log_prob_[j]) for j in range(N_FEATURES)], axis=1)
    priors = f32(k.class_log_prior_)
    jll = priors + np.stack([
        sum(table[c, offsets[j] + test_k[:, j]] for j in range(N_FEATURES)) for c in range(C)],
        axis=1)
    assert np.allclose(softmax32(jll), k.predict_proba(test_k), atol=1e-4)
    n_total = int(sum(counts))
    body = ["    categorical {",
            f"      category_log_prob {{ {tensor_text(table, 'float', [C, n_total])} }}",
            f"      category_offset: [{', '.join(str(int(o)) for o in offsets)}]",
            f"      category_count: [{', '.join(str(c) for c in counts)}]", "    }"]
    nb_fixture("nb_categorical", "A CategoricalNB", priors, body, f32(test_k), jll, entries,
               fixtures)


def nb_model_lines(comment, priors, body, n_features, dtype):
    """A naive Bayes model as model-file lines; `body` holds the lines of its variant."""
    C = len(priors)
    kind = "FLOAT32" if dtype == "float" else "FLOAT64"
    lines = io_lines(comment, n_features, [("label", kind, 1), ("probabilities", kind, C)])
    lines += ["nodes {", '  name: "bayes"', '  inputs { name { value: "x" } }',
              '  outputs { name: "label" }', '  outputs { name: "probabilities" }',
              "  naive_bayes {",
              f"    class_log_priors {{ {tensor_text(priors, dtype, [C])} }}"]
    return lines + body + ["  }", "}"]


def gaussian_nb_body(means, variances, dtype):
    shape = list(np.shape(means))
    return ["    gaussian {",
            f"      means {{ {tensor_text(means, dtype, shape)} }}",
            f"      variances {{ {tensor_text(variances, dtype, shape)} }}",
            "      variance_epsilon { double_value: 0 }", "    }"]


def nb_fixture(name, what, priors, body, test, jll, entries, fixtures):
    C = len(priors)
    fixtures[name] = nb_model_lines(
        [f"{what} of {C} classes, a float model; reference values in "
         f"tests/reference/tables/{TABLE}."], priors, body, N_FEATURES, "float")
    ordered = np.sort(jll, axis=1)
    assert np.all(ordered[:, -1] - ordered[:, -2] > 1e-3), f"{name}: a near tie"
    labels = np.argmax(jll, axis=1).astype(np.float32)
    entries.append((name, 1e-4, test, [("label", labels), ("probabilities", softmax32(jll))]))


def write_table(path, entries):
    out = [f"# SVM and naive Bayes reference outputs: scikit-learn {sklearn.__version__}, "
           f"numpy {np.__version__}; written by tests/reference/svm_naive_bayes_reference.py.",
           "# model <fixture> <tolerance> / input <rows> <cols> <values> / "
           "output <name> <rows> <cols> <values> / end"]
    for name, tolerance, test, outputs in entries:
        out.append(f"model {name} {tolerance!r}")
        out.append(f"input {test.shape[0]} {test.shape[1]} " +
                   " ".join(repr(float(np.float32(v))) for v in test.ravel()))
        for output, values in outputs:
            values = np.asarray(values, dtype=np.float64)
            if values.ndim == 1:
                values = values[:, None]
            out.append(f"output {output} {values.shape[0]} {values.shape[1]} " +
                       " ".join(repr(float(v)) for v in values.ravel()))
        out.append("end")
    path.write_text("\n".join(out) + "\n")


def generate(tests_dir):
    tests_dir = pathlib.Path(tests_dir)
    rng = np.random.default_rng(16)
    entries, fixtures = [], {}
    X, y, test = svm_datasets(rng)
    binary = y < 2
    for kind in KERNELS:
        for dtype in ("float", "double"):
            svm_case(f"svc_{kind}_binary_{dtype}", kind, X[binary], y[binary], test, dtype,
                     entries, fixtures)
            svm_case(f"svc_{kind}_3class_{dtype}", kind, X, y, test, dtype, entries, fixtures)
    nb_cases(rng, entries, fixtures)
    fixture_dir = tests_dir / "fixtures" / "reference"
    fixture_dir.mkdir(parents=True, exist_ok=True)
    for name, lines in fixtures.items():
        (fixture_dir / f"{name}.pbtxt").write_text("\n".join(lines) + "\n")
    table_dir = tests_dir / "reference" / "tables"
    table_dir.mkdir(parents=True, exist_ok=True)
    write_table(table_dir / TABLE, entries)
