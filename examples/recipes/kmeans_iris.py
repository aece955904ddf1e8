"""KMeans with three clusters on scikit-learn's iris data, as a prototype clustering body with
FLOAT64 centers. The node answers the nearest center's index as INT32 and the distance to every
center (what transform gives) as FP32, whatever the model's outputs declare; the outputs here
declare just that. Checked at load against predict and transform for every flower.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/kmeans_iris.py
"""
import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris

import recipe_text as rt


def main():
    data = load_iris()
    x = rt.as_request(data.data)
    kmeans = KMeans(n_clusters=3, n_init=10, random_state=0).fit(data.data)
    centers = kmeans.cluster_centers_
    # The library's answers for the float32 rows a request carries, in double as the node computes.
    labels = kmeans.predict(x.astype(np.float64))
    distances = kmeans.transform(x.astype(np.float64))
    lines = rt.header("iris_kmeans", "kmeans_iris.py", [
        "Iris flowers in three clusters of their four measurements: the label is the nearest",
        "center (INT32), the scores the Euclidean distance to each center (FLOAT32).",
    ])
    lines += [
        'inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 4] } }',
        'outputs { name: "cluster" type { dtype: INT32 shape: [-1, 1] } }',
        'outputs { name: "distances" type { dtype: FLOAT32 shape: [-1, 3] } }',
        "nodes {",
        '  name: "kmeans"',
        '  inputs { name { value: "x" } }',
        '  outputs { name: "cluster" }',
        '  outputs { name: "distances" }',
        f"  clustering {{ prototype {{ centers {{ {rt.tensor(centers)} }} "
        "distance_measure: EUCLIDEAN } }",
        "}",
    ]
    listing = ", ".join(str(int(v)) for v in labels)
    cluster = (f"type {{ dtype: INT32 shape: [{len(labels)}, 1] }} "
               f"int32_data {{ values: [{listing}] }}")
    lines += rt.checks("x", x, [("cluster", cluster), ("distances", rt.float32_tensor(distances))],
                       1e-6, "every flower of the data set, as predict and transform give it")
    rt.write("iris_kmeans", lines)


if __name__ == "__main__":
    main()
