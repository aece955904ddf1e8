"""An SVC without probabilities on scikit-learn's iris data, answering scikit-learn's predict: the
one-against-one vote. A kernel SVM body gives one decision value per row of its dual
coefficients, so the fitted dual_coef_ (libsvm's layout, one row per class but one) is spread into
one row per class pair; three expression nodes count each class's votes and ArgMax takes the
first class with the most, as libsvm does. Checked at load against predict for every flower.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/svc_vote_iris.py
"""
import itertools

import numpy as np
from sklearn.datasets import load_iris
from sklearn.svm import SVC

import recipe_text as rt


def pairwise_duals(svc):
    """One row of dual coefficients per class pair (i, j), i < j, in scikit-learn's order: the
    support vectors of class i carry dual_coef_[j - 1], those of class j dual_coef_[i], every other
    support vector 0. Row p's decision value is then decision_function(ovo)[:, p]."""
    starts = np.concatenate([[0], np.cumsum(svc.n_support_)])
    pairs = list(itertools.combinations(range(len(svc.classes_)), 2))
    rows = np.zeros((len(pairs), len(svc.support_vectors_)))
    for p, (i, j) in enumerate(pairs):
        rows[p, starts[i]:starts[i + 1]] = svc.dual_coef_[j - 1, starts[i]:starts[i + 1]]
        rows[p, starts[j]:starts[j + 1]] = svc.dual_coef_[i, starts[j]:starts[j + 1]]
    return pairs, rows


def wins(name):
    return f'apply {{ function: "greater" arguments {{ ref {{ value: "{name}" }} }} ' \
           'arguments { literal { double_value: 0 } } }'


def loses(name):
    return ('apply { function: "subtract" arguments { literal { double_value: 1 } } '
            f"arguments {{ {wins(name)} }} }}")


def total(terms):
    text = terms[0]
    for term in terms[1:]:
        text = f'apply {{ function: "add" arguments {{ {text} }} arguments {{ {term} }} }}'
    return text


def pair_decisions(svc, duals, x):
    x = np.asarray(x, dtype=np.float64)
    d2 = ((x[:, None, :] - svc.support_vectors_[None, :, :]) ** 2).sum(axis=2)
    return np.exp(-svc.gamma * d2) @ duals.T + svc.intercept_


def main():
    data = load_iris()
    x = rt.as_request(data.data)
    svc = SVC(kernel="rbf", gamma=0.25, decision_function_shape="ovo").fit(x, data.target)
    pairs, duals = pairwise_duals(svc)
    decisions = pair_decisions(svc, duals, x)
    # What the SVM node computes is the library's own one-against-one decision function.
    assert np.allclose(decisions, svc.decision_function(x), atol=1e-9)
    labels = svc.predict(x)
    n_classes = len(svc.classes_)
    names = [f"d{i}{j}" for i, j in pairs]
    lines = rt.header("iris_svc_vote", "svc_vote_iris.py", [
        "Iris species (0 setosa, 1 versicolor, 2 virginica) from four measurements: an RBF SVC",
        "without probabilities; pair (i, j) votes for i when its decision value is above 0, else",
        "for j, and the label is the first class with the most votes (scikit-learn's predict).",
    ])
    lines += [
        'inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 4] } }',
        'outputs { name: "label" type { dtype: FLOAT32 shape: [-1, 1] } }',
        f'outputs {{ name: "votes" type {{ dtype: FLOAT32 shape: [-1, {n_classes}] }} }}',
        "nodes {",
        '  name: "pairs"',
        '  inputs { name { value: "x" } }',
    ]
    lines += [f'  outputs {{ name: "{name}" }}' for name in names]
    lines += [
        "  svm {",
        "    kernel {",
        "      kernel_type: RBF",
        f"      support_vectors {{ {rt.tensor(svc.support_vectors_)} }}",
        f"      dual_coefficients {{ {rt.tensor(duals)} }}",
        f"      intercept {{ {rt.tensor(svc.intercept_)} }}",
        f"      gamma {{ double_value: {svc.gamma!r} }}",
        "    }",
        "  }",
        "}",
    ]
    for c in range(n_classes):
        terms = [wins(name) if i == c else loses(name)
                 for (i, j), name in zip(pairs, names) if c in (i, j)]
        lines += [
            "nodes {",
            f'  name: "count_{c}"',
            '  domain: "zyvo.functions"',
            '  op: "Compute"',
            f'  outputs {{ name: "votes_{c}" }}',
            f'  attributes {{ name: "expr" expr {{ {total(terms)} }} }}',
            "}",
        ]
    lines += ["nodes {", '  name: "votes"', '  domain: "zyvo.core"', '  op: "Concat"']
    lines += [f'  inputs {{ name {{ value: "votes_{c}" }} }}' for c in range(n_classes)]
    lines += ['  outputs { name: "votes" }', "}",
              "nodes {", '  name: "vote"', '  domain: "zyvo.core"', '  op: "ArgMax"',
              '  inputs { name { value: "votes" } }', '  outputs { name: "label" }', "}"]
    votes = np.zeros((len(x), n_classes))
    for p, (i, j) in enumerate(pairs):
        positive = decisions[:, p] > 0
        votes[positive, i] += 1
        votes[~positive, j] += 1
    assert np.array_equal(np.argmax(votes, axis=1), labels)
    lines += rt.checks("x", x,
                       [("label", rt.float32_tensor(labels.reshape(-1, 1))),
                        ("votes", rt.float32_tensor(votes))],
                       0.0, "every flower of the data set, as predict gives it")
    rt.write("iris_svc_vote", lines)


if __name__ == "__main__":
    main()
