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
