"""What every recipe shares: the tensor writers of the reference generator (tests/reference), the
verification and warm-up cases that make a model prove itself at load, and where the model text
goes (examples/recipes/models/NAME/1/model.pbtxt, a layout the server can serve as it stands).
"""
import pathlib
import sys

import numpy as np
import sklearn

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "reference"))

# The reference generator's writers: FLOAT64 tensors (shape from the array) and linear bodies.
from linear_network_reference import linear_body, tensor  # noqa: E402,F401


def tree_lines(t, leaf_values):
    """One fitted scikit-learn tree (an estimator's tree_) as a `trees` entry: per-node lists, and
    leaf_values[node] (one row per node, read at leaves only) as leaf values when a row holds one
    value, else as leaf vectors. Thresholds are FLOAT64: scikit-learn compares the float32 feature
    with a double threshold, and a threshold rounded to float32 can tie with the feature and send
    it the other way."""
    width = leaf_values.shape[1]
    leaf = t.children_left == -1
    children, offsets, counts, vectors, vector_index = [], [], [], [], []
    for node in range(t.node_count):
        if leaf[node]:
            offsets.append(-1)
            counts.append(0)
            # An element offset into leaf_vector, not the leaf's number.
            vector_index.append(len(vectors))
            vectors.extend(leaf_values[node])
        else:
            offsets.append(len(children))
            counts.append(2)
            children += [int(t.children_left[node]), int(t.children_right[node])]
            vector_index.append(-1)

    def ints(values):
        return "[" + ", ".join(str(int(v)) for v in values) + "]"

    lines = [
        "    trees {",
        f"      num_nodes: {t.node_count}",
        "      node_kind: [" + ", ".join("LEAF" if v else "BRANCH" for v in leaf) + "]",
        f"      split_feature: {ints(np.where(leaf, -1, t.feature))}",
        "      split_op: [" + ", ".join(["LESS_OR_EQUAL"] * t.node_count) + "]",
        f"      split_threshold {{ {tensor(np.where(leaf, 0.0, t.threshold))} }}",
        f"      children_index: {ints(children)}",
        f"      children_offset: {ints(offsets)}",
        f"      children_count: {ints(counts)}",
    ]
    if width == 1:
        lines.append(f"      leaf_value {{ {tensor(np.where(leaf, leaf_values[:, 0], 0.0))} }}")
    else:
        lines += [f"      leaf_width: {width}",
                  f"      leaf_vector {{ {tensor(np.array(vectors))} }}",
                  f"      leaf_vector_index: {ints(vector_index)}"]
    return lines + ["    }"]


def as_request(x):
    """Rows as a request carries them: every numeric input enters the model as 32-bit floats."""
    return np.asarray(x, dtype=np.float32)


def float32_tensor(array):
    array = np.asarray(array, dtype=np.float32)
    dims = ", ".join(str(d) for d in array.shape)
    listing = ", ".join(repr(float(v)) for v in array.ravel())
    return f"type {{ dtype: FLOAT32 shape: [{dims}] }} float32_data {{ values: [{listing}] }}"


def float64_tensor(array):
    return tensor(np.asarray(array, dtype=np.float64))[len("tensor { "):-len(" }")]


def int64_column(values):
    values = np.asarray(values).ravel()
    listing = ", ".join(str(int(v)) for v in values)
    return f"type {{ dtype: INT64 shape: [{len(values)}, 1] }} int64_data {{ values: [{listing}] }}"


def checks(input_name, x, expected, atol, what):
    """Tensor entries, one verification case and a warm-up case: the rows x (FLOAT32) under the
    model input's name, and each (output name, tensor text) of `expected` under that output's
    name. Case entries bind by the tensor's own name, not by the entry's id."""
    lines = [f'tensor_entries {{ id: "check_in" dense {{ name: "{input_name}" '
             f"{float32_tensor(x)} }} }}"]
    for name, text in expected:
        lines.append(f'tensor_entries {{ id: "check_{name}" dense {{ name: "{name}" {text} }} }}')
    refs = " ".join(f'expected_outputs {{ id: "check_{name}" }}' for name, _ in expected)
    lines += [
        "verification {",
        f'  cases {{ inputs {{ id: "check_in" }} {refs} description: "{what}" }}',
        f"  tolerance {{ atol {{ double_value: {atol!r} }} rtol {{ double_value: 0 }} }}",
        "}",
        'warmup { cases { inputs { id: "check_in" } repeat: 2 } }',
    ]
    return lines


def classifier_io(input_name, n_features, n_classes):
    """A FLOAT32 input of n_features columns and a classifier's two outputs as a double body
    answers them: INT64 "label" and FLOAT64 "probabilities"."""
    return [
        f'inputs {{ name: "{input_name}" type {{ dtype: FLOAT32 shape: [-1, {n_features}] }} }}',
        'outputs { name: "label" type { dtype: INT64 shape: [-1, 1] } }',
        f'outputs {{ name: "probabilities" type {{ dtype: FLOAT64 shape: [-1, {n_classes}] }} }}',
    ]


def classifier_checks(input_name, x, labels, probabilities, atol, what):
    """checks() for a classifier node's two outputs: INT64 "label" and FLOAT64 "probabilities"."""
    return checks(input_name, x, [("label", int64_column(labels)),
                                  ("probabilities", float64_tensor(probabilities))], atol, what)


def header(name, script, comment):
    lines = [f"# {line}" for line in comment]
    lines += [f"# Fitted with scikit-learn {sklearn.__version__}, numpy {np.__version__}; "
              f"written by examples/recipes/{script}, do not edit.",
              f'metadata {{ name: "{name}" version: "1" producer: "zyvo recipes" }}']
    return lines


def write(name, lines):
    out = HERE / "models" / name / "1" / "model.pbtxt"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(lines) + "\n")
    print(f"wrote {out.relative_to(HERE.parent.parent)}")
