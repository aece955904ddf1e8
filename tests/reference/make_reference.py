#!/usr/bin/python3
"""Writes the reference models and their tables of expected outputs, computed independently with
Debian's scikit-learn and numpy (python3-sklearn, python3-numpy) under fixed seeds.

Run from anywhere as `/usr/bin/python3 tests/reference/make_reference.py [family ...]`; with no
argument every family is written. The outputs are checked in: CI never runs this script.

Each family is a module beside this file with `generate(tests_dir: pathlib.Path)`, which writes its
text-format fixtures under tests/fixtures/reference/ and its tables under tests/reference/tables/,
each table naming the library versions that produced it.
"""
import importlib
import pathlib
import sys

# Module names of the families, in the order they are written.
FAMILIES = [
    "numeric_transforms_reference",
    "linear_network_reference",
    "svm_naive_bayes_reference",
    "neighbours_decompositions_reference",
    "clustering_reference",
    "anomaly_reference",
    "polynomial_powers_reference",
    "tree_reference",
]


def main(argv):
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    # The model-text writers are the recipes' own.
    sys.path.insert(0, str(here.parent.parent / "examples" / "recipes"))
    wanted = argv[1:] or FAMILIES
    for name in wanted:
        if name not in FAMILIES:
            sys.exit(f"unknown family '{name}'; known: {', '.join(FAMILIES)}")
        importlib.import_module(name).generate(here.parent)


if __name__ == "__main__":
    main(sys.argv)
