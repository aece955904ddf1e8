"""An SVC fitted with probability=True on scikit-learn's iris data, as a kernel SVM body with its
Platt data (prob_a, prob_b): the probabilities are libsvm's pairwise coupling, as predict_proba
gives them, and the label is their argmax. Checked at load against predict_proba for every flower.

scikit-learn's predict does not look at the probabilities (it counts the one-against-one votes),
so its label can differ from the most probable class: on this model it does for one flower of
150; the label checked here is the argmax of predict_proba.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/svc_probability_iris.py
"""
import numpy as np
from sklearn.datasets import load_iris
from sklearn.svm import SVC

import recipe_text as rt


def main():
    data = load_iris()
    x = rt.as_request(data.data)
    # A numeric gamma: the model text needs the number, not "scale".
    svc = SVC(kernel="rbf", gamma=0.25, probability=True, random_state=0).fit(x, data.target)
    probabilities = svc.predict_proba(x)
    labels = np.argmax(probabilities, axis=1)
    differ = int(np.sum(labels != svc.predict(x)))
    lines = rt.header("iris_svc_probability", "svc_probability_iris.py", [
        "Iris species (0 setosa, 1 versicolor, 2 virginica) from four measurements: an RBF SVC",
        "with Platt scaling; probabilities by pairwise coupling, the label their argmax (which",
        f"differs from scikit-learn's predict on {differ} of the {len(x)} flowers).",
    ])
    lines += rt.svm_model_lines([], svc, "double", x.shape[1], ("probabilities", 3))
    lines += rt.classifier_checks("x", x, labels, probabilities, 1e-7,
                                  "every flower of the data set, as predict_proba gives it")
    rt.write("iris_svc_probability", lines)


if __name__ == "__main__":
    main()
