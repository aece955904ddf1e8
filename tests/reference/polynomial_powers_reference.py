"""scikit-learn's own term list of PolynomialFeatures, with the library's transform over it.

Writes two tables: tests/reference/tables/polynomial_powers_terms.txt, the fitted powers_ of a
degree-2 PolynomialFeatures over COLUMNS columns (one row per output column, in scikit-learn's
order: the bias, then by degree), and tests/reference/tables/polynomial_powers_rows.txt, float32
input rows, as a request carries them, with the library's transform of each (in float32, the
input's type). A model that lists those powers as its "powers" matrix answers the transform's
columns in that order.
"""
import pathlib

import numpy as np
import sklearn
from sklearn.preprocessing import PolynomialFeatures

SCRIPT = "tests/reference/polynomial_powers_reference.py"
SEED = 20261217
COLUMNS = 24
ROWS = 7


def _header(name, comment):
    return [f"# {name}: {comment}",
            f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; written by {SCRIPT}"]


def generate(tests_dir: pathlib.Path):
    rng = np.random.default_rng(SEED)
    train = rng.normal(size=(50, COLUMNS))
    x = rng.normal(scale=3.0, size=(ROWS, COLUMNS)).astype(np.float32)
    x[1, 3] = 0.0
    x[2, 5] = -0.0
    x[3, 7] = 3.0e18
    polynomial = PolynomialFeatures(degree=2).fit(train)
    powers = polynomial.powers_
    y = polynomial.transform(x)
    tables = tests_dir / "reference" / "tables"

    terms = _header("polynomial_powers_terms", f"powers_ of PolynomialFeatures(degree=2) over "
                    f"{COLUMNS} columns")
    terms.append("columns " + " ".join(f"p{j}" for j in range(COLUMNS)))
    terms += [" ".join(str(int(v)) for v in row) for row in powers]
    (tables / "polynomial_powers_terms.txt").write_text("\n".join(terms) + "\n")

    rows = _header("polynomial_powers_rows", "inputs and PolynomialFeatures(degree=2).transform")
    rows.append("columns " + " ".join(f"x{j}" for j in range(COLUMNS)) + " " +
                " ".join(f"y{c}" for c in range(powers.shape[0])))
    for r in range(ROWS):
        rows.append(" ".join(repr(float(v)) for v in np.concatenate([x[r], y[r]]).astype(np.float64)))
    (tables / "polynomial_powers_rows.txt").write_text("\n".join(rows) + "\n")
