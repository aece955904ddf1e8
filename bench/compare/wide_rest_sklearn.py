#!/usr/bin/python3
"""Wide models with a head after them, over REST, beside scikit-learn's pipeline on the same rows.

    /usr/bin/python3 bench/compare/wide_rest_sklearn.py [--requests N] [--server BIN ...]
        [--cases NAME ...]

Each case is a model file for the server (degree-2 PolynomialFeatures over 300 float32 columns
into a three-class softmax head; a TF-IDF over 50,000 terms into the same head; a text one-hot over
10,000 categories into a linear score), asked over REST with one request at a time by a client
that keeps its connection, the server on one model thread without batching (its own memory
settings, `configs`' defaults otherwise). Each server binary (the release tree's first; --server
adds others, each a column) runs in a process of its own per case: the figure is the median of
the server's CPU time per request (/proc/PID/stat, its user and system time, JSON reading and
writing included) over N requests after two untimed ones. scikit-learn's pipeline (transform,
then `predict_proba` or `decision_function` with the same coefficients) runs on the same rows in
a process of its own, one thread, the median CPU time of the calling thread per call: it reads
no JSON, so the server's figure carries the protocol besides the model.
"""
import argparse
import http.client
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[_name] = "1"  # before numpy loads its BLAS

import numpy as np  # noqa: E402
# The rows and documents of the Model::predict comparison, so both compare the same inputs.
from wide_ops_sklearn import documents, polynomial_rows  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLASSES = 3
CASES = {
    "polynomial_1000": ("polynomial", 1000, 300),
    "polynomial_10000": ("polynomial", 10000, 300),
    "tfidf_1000": ("tfidf", 1000, 50000),
    "tfidf_10000": ("tfidf", 10000, 50000),
    "one_hot_20000": ("one_hot", 20000, 10000),
}


def categories(rows, count):
    return ["c%d" % ((r * 7919) % count) for r in range(rows)]


def head(classes, width):
    k = np.arange(classes, dtype=np.int64).reshape(classes, 1)
    j = np.arange(width, dtype=np.int64).reshape(1, width)
    return (((7 * k + 37 * j) % 201 - 100) * 1e-4).astype(np.float64)


def idf(terms):
    return (1.0 + (np.arange(terms) % 13) * 0.25).astype(np.float32)


def floats(values):
    return ", ".join(repr(float(v)) for v in np.asarray(values).ravel())


def strings(values):
    return ", ".join(json.dumps(v) for v in values)


def polynomial_terms(cols):
    return 1 + cols + cols * (cols + 1) // 2


def model_text(what, width):
    """The model file's text: its input "x" (numbers or text) and its output "y"."""
    if what == "polynomial":
        features = polynomial_terms(width)
        text = ('inputs { name: "x" type { dtype: FLOAT32 shape: [-1, %d] } }\n'
                'nodes { name: "poly" domain: "zyvo.feature" op: "PolynomialFeatures"\n'
                '  inputs { name { value: "x" } } outputs { name: "f" } }\n' % width)
    elif what == "tfidf":
        features = width
        text = ('inputs { name: "x" type { dtype: STRING shape: [-1, 1] } }\n'
                'nodes { name: "split" domain: "zyvo.text" op: "Tokenizer"\n'
                '  inputs { name { value: "x" } } outputs { name: "tokens" } }\n'
                'nodes { name: "count" domain: "zyvo.text" op: "CountVectorizer"\n'
                '  inputs { name { value: "tokens" } } outputs { name: "counts" }\n'
                '  attributes { name: "vocabulary" tensor_ref { id: "terms" } } }\n'
                'nodes { name: "weigh" domain: "zyvo.text" op: "TfIdfTransformer"\n'
                '  inputs { name { value: "counts" } } outputs { name: "weighted" }\n'
                '  attributes { name: "idf" tensor_ref { id: "idf" } } }\n'
                'nodes { name: "norm" domain: "zyvo.feature" op: "Normalizer"\n'
                '  inputs { name { value: "weighted" } } outputs { name: "f" } }\n'
                'tensor_entries { id: "terms" dense { type { dtype: STRING shape: [%d] }\n'
                '  string_data { values: [%s] } } }\n'
                'tensor_entries { id: "idf" dense { type { dtype: FLOAT32 shape: [%d] }\n'
                '  float32_data { values: [%s] } } }\n'
                % (width, strings("w%d" % k for k in range(width)), width, floats(idf(width))))
    else:
        features = width
        text = ('inputs { name: "x" type { dtype: STRING shape: [-1, 1] } }\n'
                'nodes { name: "ohe" domain: "zyvo.feature" op: "OneHotEncoder"\n'
                '  inputs { name { value: "x" } } outputs { name: "f" }\n'
                '  attributes { name: "categories" tensor_ref { id: "categories" } } }\n'
                'tensor_entries { id: "categories" dense { type { dtype: STRING shape: [%d] }\n'
                '  string_data { values: [%s] } } }\n'
                % (width, strings("c%d" % k for k in range(width))))
    classes = 1 if what == "one_hot" else CLASSES
    transform = "" if classes == 1 else " post_transform: SOFTMAX"
    return (text +
            'outputs { name: "y" type { dtype: FLOAT64 shape: [-1, %d] } }\n'
            'nodes { name: "head" inputs { name { value: "f" } } outputs { name: "y" }\n'
            '  linear {%s coefficients { tensor { type { dtype: FLOAT64 shape: [%d, %d] }\n'
            '    float64_data { values: [%s] } } }\n'
            '    intercept { tensor { type { dtype: FLOAT64 shape: [%d] }\n'
            '    float64_data { values: [%s] } } } } }\n'
            % (classes, transform, classes, features, floats(head(classes, features)), classes,
               floats(np.full(classes, 0.25))))


def request_body(what, rows, width):
    if what == "polynomial":
        x = polynomial_rows(rows, width)
        tensor = {"name": "x", "datatype": "FP32", "shape": [rows, width],
                  "data": [float(v) for v in x.ravel()]}
    else:
        texts = documents(rows, width) if what == "tfidf" else categories(rows, width)
        tensor = {"name": "x", "datatype": "BYTES", "shape": [rows, 1], "data": texts}
    return json.dumps({"inputs": [tensor]}).encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_case(server, model_file, body, requests):
    """Median server CPU seconds and client wall seconds per request, and the answer's head."""
    with tempfile.TemporaryDirectory() as scratch:
        models = pathlib.Path(scratch) / "models" / "wide" / "1"
        models.mkdir(parents=True)
        (models / "model.zyvo").write_bytes(model_file)
        port = free_port()
        config = pathlib.Path(scratch) / "server.json"
        config.write_text(json.dumps({
            "model_dir": str(pathlib.Path(scratch) / "models"), "rest_port": port,
            "grpc_port": free_port(), "model_n_threads": 1, "batching_enabled": False,
            "log_level": "warn", "inference_timeout_ms": 600000}))
        process = subprocess.Popen([server, str(config)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            for _ in range(600):
                try:
                    connection.request("GET", "/v2/models/wide/ready")
                    ready = connection.getresponse()
                    ready.read()
                    if ready.status == 200:
                        break
                except OSError:
                    connection.close()
                time.sleep(0.1)
            cpu, wall = [], []
            answer = None
            for k in range(requests + 2):
                before, start = cpu_seconds(process.pid), time.monotonic()
                connection.request("POST", "/v2/models/wide/infer", body,
                                   {"Content-Type": "application/json"})
                response = connection.getresponse()
                text = response.read()
                if response.status != 200:
                    return None, None, text[:200].decode(errors="replace")
                # The server's CPU time moves in clock ticks: read it once its work is done.
                time.sleep(0.02)
                if k >= 2:
                    cpu.append(cpu_seconds(process.pid) - before)
                    wall.append(time.monotonic() - start - 0.02)
                answer = json.loads(text)["outputs"][0]["data"][:CLASSES]
            return statistics.median(cpu), statistics.median(wall), answer
        finally:
            process.terminate()
            process.wait()


def sklearn_case(what, rows, width, min_seconds):
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.preprocessing import OneHotEncoder, PolynomialFeatures
    if what == "polynomial":
        x = polynomial_rows(rows, width)
        transform = PolynomialFeatures(degree=2).fit(x[:1])
    elif what == "tfidf":
        x = documents(rows, width)
        transform = TfidfVectorizer(vocabulary=["w%d" % k for k in range(width)],
                                    token_pattern=r"\S+", dtype=np.float32).fit(x[:1])
        transform.idf_ = idf(width).astype(np.float64)
    else:
        x = np.array(categories(rows, width), dtype=object).reshape(rows, 1)
        transform = OneHotEncoder(categories=[["c%d" % k for k in range(width)]],
                                  dtype=np.float32).fit(x[:1])
    features = polynomial_terms(width) if what == "polynomial" else width
    coef = head(1 if what == "one_hot" else CLASSES, features)
    if what == "polynomial":
        # The operator lists the terms with the first column's exponent varying slowest (the
        # exponent rows in ascending order), scikit-learn by degree: each of its terms takes the
        # coefficient of the same term in the server's model.
        powers = transform.powers_
        ours = np.empty(len(powers), dtype=np.int64)
        ours[np.lexsort(powers.T[::-1])] = np.arange(len(powers))
        coef = coef[:, ours]
    if what == "one_hot":
        model = LinearRegression()
        model.coef_ = coef[0]
        model.intercept_ = 0.25
        call = lambda: model.predict(transform.transform(x))  # noqa: E731
    else:
        model = LogisticRegression(multi_class="multinomial")
        model.classes_ = np.arange(CLASSES)
        model.coef_ = coef
        model.intercept_ = np.full(CLASSES, 0.25)
        call = lambda: model.predict_proba(transform.transform(x))  # noqa: E731
    call()
    times = []
    while len(times) < 3 or sum(times) < min_seconds:
        start = time.thread_time()
        answer = call()
        times.append(time.thread_time() - start)
    print("%.6f %s" % (statistics.median(times), json.dumps(np.asarray(answer).ravel()[:CLASSES]
                                                            .tolist())))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=2.0)
    parser.add_argument("--build", default=os.environ.get("ZYVO_BUILD_DIR",
                                                          str(ROOT / "build" / "release")))
    parser.add_argument("--server", nargs="*", default=[])
    parser.add_argument("--cases", nargs="*", default=list(CASES))
    parser.add_argument("--sklearn-case", nargs=3)
    args = parser.parse_args()
    if args.sklearn_case:
        what, rows, width = args.sklearn_case
        sklearn_case(what, int(rows), int(width), args.min_time)
        return
    import sklearn
    servers = [str(pathlib.Path(args.build) / "server" / "zyvo_server")] + args.server
    print("scikit-learn %s; CPU s per call (scikit-learn) and per request (each server); "
          "client wall s in brackets" % sklearn.__version__)
    print("| case | scikit-learn |" + "".join(" %s |" % s for s in servers))
    print("|---" * (2 + len(servers)) + "|")
    for name in args.cases:
        what, rows, width = CASES[name]
        encoded = subprocess.run(
            ["protoc", "--proto_path=%s" % (ROOT / "proto"), "--encode=zyvo.ZYVOModel",
             str(ROOT / "proto" / "zyvo.proto")], input=model_text(what, width).encode(),
            check=True, capture_output=True).stdout
        body = request_body(what, rows, width)
        theirs = subprocess.run([sys.executable, __file__, "--min-time", str(args.min_time),
                                 "--sklearn-case", what, str(rows), str(width)], check=True,
                                capture_output=True, text=True).stdout.split(None, 1)
        cells = []
        for server in servers:
            cpu, wall, answer = server_case(server, encoded, body, args.requests)
            cells.append("refused: %s" % answer if cpu is None else "%.4f (%.3f)" % (cpu, wall))
            if cpu is not None and not np.allclose(answer, json.loads(theirs[1]), rtol=1e-4,
                                                   atol=1e-6):
                cells[-1] += " differs: %s against %s" % (answer, theirs[1].strip())
        print("| %s, %d rows, body %.1f MB | %.4f |%s" % (
            name, rows, len(body) / 1e6, float(theirs[0]), "".join(" %s |" % c for c in cells)))


if __name__ == "__main__":
    main()
