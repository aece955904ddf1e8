"""What every recipe shares: the model-text writers (tensors, linear and SVM bodies, trees), the
verification and warm-up cases that make a model prove itself at load, and where the model text
goes (models/NAME/1/model.pbtxt beside this file, a layout the server can serve as it stands).
This folder needs nothing else: copied anywhere, its recipes run with numpy and scikit-learn. The
repository's reference generator writes its test models with these same writers.
"""
import pathlib

import numpy as np
import sklearn

HERE = pathlib.Path(__file__).resolve().parent
# scikit-learn's kernel names as the model format spells them.
KERNELS = {"linear": "LINEAR", "poly": "POLY", "rbf": "RBF", "sigmoid": "SIGMOID"}


def values(array):
    return "[" + ", ".join(repr(float(v)) for v in np.asarray(array).ravel()) + "]"


def tensor(array, f32=False):
    array = np.asarray(array)
    shape = ", ".join(str(d) for d in array.shape)
    if f32:
        return (f"tensor {{ type {{ dtype: FLOAT32 shape: [{shape}] }} "
                f"float32_data {{ values: {values(array.astype(np.float32))} }} }}")
    return (f"tensor {{ type {{ dtype: FLOAT64 shape: [{shape}] }} "
            f"float64_data {{ values: {values(array)} }} }}")


def linear_body(coefficients, intercept, post_transform=None):
    lines = ["  linear {", f"    coefficients {{ {tensor(coefficients)} }}",
             f"    intercept {{ {tensor(intercept)} }}"]
    if post_transform:
        lines.append(f"    post_transform: {post_transform}")
    return "\n".join(lines + ["  }"])


def values_text(a, dtype):
    """The values of a as a list's text: rounded to float32 when dtype is "float", else doubles."""
    a = np.asarray(a).ravel()
    if dtype == "float":
        return ", ".join(repr(float(np.float32(v))) for v in a)
    return ", ".join(repr(float(v)) for v in a)


def tensor_text(a, dtype, shape):
    kind = "FLOAT32" if dtype == "float" else "FLOAT64"
    listing = "float32_data" if dtype == "float" else "float64_data"
    dims = ", ".join(str(d) for d in shape)
    return (f"tensor {{ type {{ dtype: {kind} shape: [{dims}] }} "
            f"{listing} {{ values: [{values_text(a, dtype)}] }} }}")


def io_lines(comment, n_features, outputs):
    """Comment lines, a FLOAT32 input "x" of n_features columns and each (name, dtype, columns)
    output."""
    lines = [f"# {line}" for line in comment]
    lines.append(f'inputs {{ name: "x" type {{ dtype: FLOAT32 shape: [-1, {n_features}] }} }}')
    for name, dtype, cols in outputs:
        lines.append(f'outputs {{ name: "{name}" type {{ dtype: {dtype} shape: [-1, {cols}] }} }}')
    return lines


def svm_model_lines(comment, model, dtype, n_features, scores):
    """A fitted SVC as model-file lines; `scores` is the (name, width) of the second output, the
    probabilities (Platt data written) when the model has them, else the decision values."""
    k = len(model.classes_)
    sv = model.support_vectors_
    n_sv = sv.shape[0]
    lines = io_lines(comment, n_features,
                     [("label", "INT64", 1),
                      (scores[0], "FLOAT32" if dtype == "float" else "FLOAT64", scores[1])])
    lines += [
        "nodes {", '  name: "svm"', '  inputs { name { value: "x" } }',
        '  outputs { name: "label" }', f'  outputs {{ name: "{scores[0]}" }}', "  svm {",
        "    kernel {",
        f"      kernel_type: {KERNELS[model.kernel]}",
        f"      support_vectors {{ {tensor_text(sv, dtype, [n_sv, n_features])} }}",
        f"      dual_coefficients {{ {tensor_text(model.dual_coef_, dtype, [k - 1, n_sv])} }}",
        f"      intercept {{ {tensor_text(model.intercept_, dtype, [len(model.intercept_)])} }}",
        f"      gamma {{ double_value: {model.gamma!r} }}", f"      degree: {model.degree}",
        f"      coef0 {{ double_value: {model.coef0!r} }}",
        f"      n_support: [{', '.join(str(int(n)) for n in model.n_support_)}]"]
    if model.probability:
        for name, values in (("prob_a", model.probA_), ("prob_b", model.probB_)):
            lines.append(f"      {name} {{ {tensor_text(values, dtype, [len(values)])} }}")
    return lines + ["    }", "  }", "}"]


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


def operator_lines(name, domain, op, inputs, outputs, attributes=()):
    """An operator node reading the graph values `inputs` and writing `outputs`, with each
    attribute's text (`name: "..." ` and its value, as the Attribute message writes it)."""
    lines = ["nodes {", f'  name: "{name}"', f'  domain: "{domain}"', f'  op: "{op}"']
    lines += [f'  inputs {{ name {{ value: "{value}" }} }}' for value in inputs]
    lines += [f'  outputs {{ name: "{value}" }}' for value in outputs]
    lines += [f"  attributes {{ {attribute} }}" for attribute in attributes]
    return lines + ["}"]


def tensor_attribute(name, array):
    """A tensor parameter of an operator, as the float32 constant a FLOAT32 path reads."""
    return f'name: "{name}" {tensor(array, f32=True)}'


def float_attribute(name, value):
    """A floating-point setting. Written as an integer (`i:`) it would be another kind, which the
    operators that read a float ignore for their default."""
    return f'name: "{name}" f64: {float(value)!r}'


def as_request(x):
    """Rows as a request carries them: every numeric input enters the model as 32-bit floats."""
    return np.asarray(x, dtype=np.float32)


def float32_at_or_above(values):
    """Each value as the least float32 not below it. A request's float32 x is at or above a value
    exactly when it is at or above that float32, so an operator comparing float32s with it makes
    the choice scikit-learn makes in double; the nearest float32 may lie on the other side of x."""
    v = np.asarray(values, dtype=np.float64)
    r = v.astype(np.float32)
    below = r.astype(np.float64) < v
    r[below] = np.nextafter(r[below], np.float32(np.inf))
    return r


def float32_at_or_below(values):
    """Each value as the greatest float32 not above it (see float32_at_or_above)."""
    return -float32_at_or_above(-np.asarray(values, dtype=np.float64))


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


def text_literal(word):
    """A text-format string literal of word's UTF-8 bytes: printable ASCII as it is (a quote and a
    backslash escaped), every other byte, control characters and the bytes of non-ASCII letters
    alike, as a three-digit octal escape. protoc reads it back to exactly those bytes, and a
    literal never spans lines."""
    out = []
    for byte in str(word).encode("utf-8"):
        if byte in b'"\\':
            out.append("\\" + chr(byte))
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def string_tensor(words, column=False):
    """A STRING tensor of the words: shape [n], or [n, 1] (one text per row) when column."""
    words = list(words)
    shape = f"{len(words)}, 1" if column else f"{len(words)}"
    listing = ", ".join(text_literal(w) for w in words)
    return f"type {{ dtype: STRING shape: [{shape}] }} string_data {{ values: [{listing}] }}"


def checks(input_name, x, expected, atol, what, rtol=0.0):
    """Tensor entries, one verification case and a warm-up case: the rows x (FLOAT32, or a
    tensor's text such as string_tensor() writes) under the model input's name, and each (output
    name, tensor text) of `expected` under that output's name, within atol + rtol x |expected|.
    Case entries bind by the tensor's own name, not by the entry's id."""
    rows = x if isinstance(x, str) else float32_tensor(x)
    lines = [f'tensor_entries {{ id: "check_in" dense {{ name: "{input_name}" {rows} }} }}']
    for name, text in expected:
        lines.append(f'tensor_entries {{ id: "check_{name}" dense {{ name: "{name}" {text} }} }}')
    refs = " ".join(f'expected_outputs {{ id: "check_{name}" }}' for name, _ in expected)
    lines += [
        "verification {",
        f'  cases {{ inputs {{ id: "check_in" }} {refs} description: "{what}" }}',
        f"  tolerance {{ atol {{ double_value: {atol!r} }} rtol {{ double_value: {rtol:g} }} }}",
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
    print(f"wrote {out}")
