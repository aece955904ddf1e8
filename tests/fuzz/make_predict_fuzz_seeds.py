#!/usr/bin/python3
"""Writes the seed inputs of predict_fuzz into tests/fuzz/predict_fuzz_seeds/.

Each seed names its fixture model by path; the model bytes are its place among
tests/fixtures/**/*.pbtxt sorted by path (the order predict_fuzz gives the encoded files), so rerun
this after adding or removing a fixture:  /usr/bin/python3 tests/fuzz/make_predict_fuzz_seeds.py
The byte layout is the one predict_fuzz.cc describes at its top.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures"
OUT = HERE / "predict_fuzz_seeds"

# predict_fuzz.cc's kSpecials, by position.
SPECIALS = ["0", "-0", "nan", "-nan", "inf", "-inf", "1e30", "-1e30", "1", "-1", "0.5", "2", "3",
            "0.1", "float_denorm", "-float_denorm", "1e-40", "float_min", "float_max",
            "-float_max", "double_denorm", "-1e-310", "double_max", "-double_max", "2^24+1",
            "2^31", "-2^31-1", "2^53+1", "1e15"]

# Element types by their number; a control byte's type bits at 40 + (number - 1) pick one.
TYPES = {"BOOL": 1, "INT8": 2, "INT16": 3, "INT32": 4, "INT64": 5, "UINT8": 6, "UINT16": 7,
         "UINT32": 8, "UINT64": 9, "FLOAT16": 10, "FLOAT32": 11, "FLOAT64": 12, "STRING": 13,
         "BYTES": 14}
WIDTHS = {"declared": 0, "one less": 1, "one more": 2}


def control(width="declared", dtype=None):
    type_bits = 0 if dtype is None else 39 + TYPES[dtype]
    return WIDTHS[width] | type_bits << 2


def special(name):
    return bytes([SPECIALS.index(name)])


def small(x):  # -16 to 15.75 in steps of 0.25
    return bytes([128 + int(x * 4)])


def raw_float(f):
    return bytes([192]) + struct.pack("<f", f)


def text(s):
    data = s.encode("utf-8", "surrogateescape") if isinstance(s, str) else s
    return bytes([len(data)]) + data


def numbers(*items):
    out = b""
    for item in items:
        out += special(item) if isinstance(item, str) else small(item)
    return out


def model_index(fixture):
    names = sorted(str(p.relative_to(FIXTURES).with_suffix(".zyvo"))
                   for p in FIXTURES.rglob("*.pbtxt"))
    return names.index(fixture + ".zyvo")


def seed(fixture, pooled, rows, controls, values):
    pick = 2 * model_index(fixture) + (1 if pooled else 0)
    return struct.pack("<HH", pick, rows) + bytes(controls) + values


EDGES = numbers(1.5, "nan", -3, "-0", "inf", 0.25, "1e30", "float_denorm", -0.75, "-inf")

SEEDS = {
    "kmeans_edges": seed("reference/kmeans_euclidean", False, 7, [control()], EDGES),
    "mixture_pooled": seed("reference/gaussian_mixture_full", True, 131, [control()],
                           numbers(0.5, -1.25, 2, "1e-40", 3.75, -0.5, "double_denorm")),
    "logistic_odd_rows": seed("reference/logistic_binary", False, 6, [control()],
                              numbers(0.75, -1, "2^24+1", "-0", 2.5, "nan", 1, "float_min")),
    "logistic_narrow": seed("reference/logistic_multinomial", False, 9,
                            [control("one less")], EDGES),
    "svc_rbf_pooled": seed("reference/svc_rbf_3class_float", True, 33, [control()],
                           numbers(1, -2, 0.5, 4, "float_max", -1.5) + raw_float(1e-39)),
    "mlp_doubles": seed("reference/mlp_multiclass_tanh", False, 5, [control(dtype="FLOAT64")],
                        numbers(0.25, -7, "-1e30", 1, "nan", 2.5)),
    "nb_categorical_ints": seed("reference/nb_categorical", False, 11,
                                [control(dtype="INT64")],
                                struct.pack("<qqq", 1, 0, 2)),
    "isolation_forest_pooled": seed("reference/anomaly_isolation_forest", True, 257,
                                    [control()], numbers(0.5, 8, -8, "-0", 3, "2^24+1")),
    "text_strings": seed("text/text_pipeline", False, 6, [control()],
                         text("The cat sat") + text("") + text(b"\xff\xfe\x80") +
                         text("the THE the") + text("a-b_c")),
    "coding_mixed": seed("features/coding_pipeline", False, 4, [control(), control()],
                         numbers(3, 6, "nan", 2, 1, "nan", -1, 10) + text("green") +
                         text("blue") + text("purple") + text("red")),
    "trees_pooled": seed("trees/multiclass", True, 65, [control()],
                         numbers(-0.5, 0.5, "-0", "0", "nan")),
    "forests_vote": seed("ensembles/two_forests_vote", False, 17, [control(dtype="INT32")],
                         struct.pack("<iii", 1, -1, 0)),
    "neighbours_wide": seed("features/neighbour_pipeline", False, 13, [control("one more")],
                            EDGES),
    "derived_two_inputs": seed("expressions/derived_values", False, 10,
                               [control(), control(dtype="FLOAT64")],
                               numbers(1, "nan", -2, 0.5, "inf", 3, "-0")),
}


def main():
    OUT.mkdir(exist_ok=True)
    for old in OUT.iterdir():
        old.unlink()
    for name, data in SEEDS.items():
        (OUT / name).write_bytes(data)


if __name__ == "__main__":
    main()
