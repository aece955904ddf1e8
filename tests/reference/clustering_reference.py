"""Clustering models fitted with scikit-learn, written as model files with tables of the library's
own predictions.

Models: KMeans (prototype clustering, Euclidean distances) and GaussianMixture with full, diagonal
and spherical covariances. Every table of the model file is written as a float32 list (clustering
models run in float) and the library predicts with its fitted parameters replaced by the
float32-rounded ones; inputs are float32 values, as a request carries them.

Where the model format departs from the library, the tables follow the format:
- FULL mixtures carry the upper-triangular Cholesky factor of each precision matrix
  (precisions_cholesky_), DIAGONAL and SPHERICAL mixtures the variances (covariances_); the format
  adds 1e-9 to a variance, so the library predicts with precision factors 1 / sqrt(v + 1e-9);
- KMeans scores are the distances to the centers (transform), the labels predict.
"""
import pathlib

import numpy as np
import sklearn
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.mixture import GaussianMixture

TEST_ROWS = 20
COVARIANCE_TYPES = {"full": "FULL", "diag": "DIAGONAL", "spherical": "SPHERICAL"}


def f32(a):
    return np.asarray(a, dtype=np.float64).astype(np.float32).astype(np.float64)


def tensor(array, shape=None):
    array = np.asarray(array, dtype=np.float64)
    dims = ", ".join(str(d) for d in (array.shape if shape is None else shape))
    listing = ", ".join(repr(float(np.float32(v))) for v in array.ravel())
    return (f"tensor {{ type {{ dtype: FLOAT32 shape: [{dims}] }} "
            f"float32_data {{ values: [{listing}] }} }}")


def model_text(comment, n_features, n_clusters, body):
    lines = [f"# {comment}", "# Written by tests/reference/clustering_reference.py; do not edit.",
             f'inputs {{ name: "x" type {{ dtype: FLOAT32 shape: [-1, {n_features}] }} }}',
             'outputs { name: "label" type { dtype: INT32 shape: [-1, 1] } }',
             f'outputs {{ name: "scores" type {{ dtype: FLOAT32 shape: [-1, {n_clusters}] }} }}',
             "nodes {", '  name: "model"', '  inputs { name { value: "x" } }',
             '  outputs { name: "label" }', '  outputs { name: "scores" }', body, "}"]
    return "\n".join(lines) + "\n"


def prototype_body(centers):
    return (f"  clustering {{\n    prototype {{\n      centers {{ {tensor(centers)} }}\n"
            "      distance_measure: EUCLIDEAN\n    }\n  }")


def write_table(path, name, comment, x, labels, scores, prefix):
    header = [f"# {name}: {comment}",
              f"# scikit-learn {sklearn.__version__}, numpy {np.__version__}; "
              "written by tests/reference/clustering_reference.py",
              "columns " + " ".join(f"x{j}" for j in range(x.shape[1])) + " label " +
              " ".join(f"{prefix}{k}" for k in range(scores.shape[1]))]
    rows = []
    for r in range(x.shape[0]):
        cells = [repr(float(v)) for v in x[r]] + [repr(float(labels[r]))]
        cells += [repr(float(v)) for v in scores[r]]
        rows.append(" ".join(cells))
    path.write_text("\n".join(header + rows) + "\n")


def generate(tests_dir: pathlib.Path):
    fixtures = tests_dir / "fixtures" / "reference"
    tables = tests_dir / "reference" / "tables"
    fixtures.mkdir(parents=True, exist_ok=True)
    tables.mkdir(parents=True, exist_ok=True)

    def emit(name, comment, n_features, n_clusters, body, x, labels, scores, prefix):
        (fixtures / f"{name}.pbtxt").write_text(model_text(comment, n_features, n_clusters, body))
        write_table(tables / f"{name}.txt", name, comment, x, labels, scores, prefix)

    # KMeans over four features, three clusters.
    x, _ = make_blobs(n_samples=220, n_features=4, centers=3, cluster_std=1.5, random_state=5)
    train_x, test_x = x[:-TEST_ROWS], f32(x[-TEST_ROWS:])
    kmeans = KMeans(n_clusters=3, n_init=10, random_state=0).fit(train_x)
    kmeans.cluster_centers_ = f32(kmeans.cluster_centers_)
    body = prototype_body(kmeans.cluster_centers_)
    emit("kmeans_euclidean", "KMeans, three clusters, Euclidean distances", 4, 3, body, test_x,
         kmeans.predict(test_x), kmeans.transform(test_x), "d")

    # Gaussian mixtures over three features, three components.
    x, _ = make_blobs(n_samples=320, n_features=3, centers=3, cluster_std=[1.0, 2.0, 0.6],
                      center_box=(-3.0, 3.0),
                      random_state=11)
    train_x, test_x = x[:-TEST_ROWS], f32(x[-TEST_ROWS:])
    for kind, file_kind in COVARIANCE_TYPES.items():
        gmm = GaussianMixture(n_components=3, covariance_type=kind, random_state=0).fit(train_x)
        gmm.weights_ = f32(gmm.weights_)
        gmm.means_ = f32(gmm.means_)
        if kind == "full":
            gmm.precisions_cholesky_ = f32(gmm.precisions_cholesky_)
            covariances = gmm.precisions_cholesky_
        else:
            covariances = f32(gmm.covariances_)
            gmm.precisions_cholesky_ = 1.0 / np.sqrt(covariances + 1e-9)
        body = (f"  clustering {{\n    gaussian_mixture {{\n"
                f"      weights {{ {tensor(gmm.weights_)} }}\n"
                f"      means {{ {tensor(gmm.means_)} }}\n"
                f"      covariances {{ {tensor(covariances)} }}\n"
                f"      covariance_type: {file_kind}\n    }}\n  }}")
        emit(f"gaussian_mixture_{kind}", f"GaussianMixture, three components, {kind} covariances",
             3, 3, body, test_x, gmm.predict(test_x), gmm.predict_proba(test_x), "p")
