#!/usr/bin/python3
"""scikit-learn against the wide operators on the same rows, one thread each, in one run.

    /usr/bin/python3 bench/compare/wide_ops_sklearn.py [--min-time S] [--build DIR]
        [--timing PROGRAM ...] [--model] [--system-allocator] [--cases NAME ...]

Degree-2 PolynomialFeatures (with the bias) over 300 float32 columns at 1,000 and 10,000 rows,
and a TF-IDF over 50,000 terms (lower-cased whitespace tokens counted against the words w0 ...
w49999, weighted by an idf, L2-normalised) at 1,000 and 10,000 documents of eight words, and the
topics of 2,000 documents of 2,000 to 4,000 words over 20,000 terms (the same TF-IDF, then NMF onto
20 components; scikit-learn's NMF.transform solves for them, ours projects, as the operator
defines it; ours has the NGram(1, 1) node the guide writes for ngram_range=(1, 1)). Ours is
`wide_timing` (the release tree's, `scripts/build.sh release --target wide_timing`; --timing adds
other builds of it, each a column, to compare trees side by side); with --model, ours is each
operator as a model file on one thread through Model::predict (`polynomial-model`,
`tfidf-model`: row blocks and the prediction's account), else its nodes over a value store. Each
case runs in a process of
its own, scikit-learn's and ours alternating, so that each peak resident memory is its own. Times
are the median CPU time of the calling thread per call (page faults included), after one untimed
call. scikit-learn's TF-IDF answers a sparse matrix; its dense float32 form (toarray) is shown
beside it, since ours is dense, as the operators define it. --system-allocator runs ours with
glibc's allocator as it stands (not the server's mmap threshold and huge pages); --cases picks
cases by name (polynomial, tfidf, nmf).
"""
import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[_name] = "1"  # before numpy loads its BLAS

import time  # noqa: E402

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CASES = [("polynomial", 1000, 300), ("polynomial", 10000, 300),
         ("tfidf", 1000, 50000), ("tfidf", 10000, 50000), ("nmf", 2000, 20000)]
TOPICS = 20


def median_cpu_seconds(fn, min_seconds):
    fn()
    times = []
    total = 0.0
    while len(times) < 3 or total < min_seconds:
        start = time.thread_time()
        fn()
        times.append(time.thread_time() - start)
        total += times[-1]
    return statistics.median(times)


def polynomial_rows(rows, cols):
    i = np.arange(rows, dtype=np.int64).reshape(rows, 1)
    j = np.arange(cols, dtype=np.int64).reshape(1, cols)
    return (((31 * i + 17 * j) % 101).astype(np.float32) * np.float32(0.02)
            - np.float32(1.0)).astype(np.float32)


def documents(docs, terms):
    return [" ".join("w%d" % ((7919 * r * k + 104729 * k) % terms) for k in range(1, 9))
            for r in range(docs)]


def long_document_word(r, k, terms):
    """tests/support/wide_models.h's long_document_word."""
    mask = (1 << 64) - 1
    h = ((r * 1000003 + k) * 6364136223846793005 + 1442695040888963407) & mask
    return (h >> 32) % (1 + (h & 0xffffffff) % terms)


def long_documents(docs, terms):
    return [" ".join("w%d" % long_document_word(r, k, terms)
                     for k in range(2000 + (7919 * r) % 2001)) for r in range(docs)]


def topic_components(topics, terms):
    k = np.arange(topics, dtype=np.int64).reshape(topics, 1)
    j = np.arange(terms, dtype=np.int64).reshape(1, terms)
    return (((31 * k + 17 * j) % 97).astype(np.float32) / np.float32(1000.0)).astype(np.float32)


def set_idf(vectorizer, width):
    """The idf 1 + (k mod 13) / 4 of term k, in float32 as fitting on float32 counts leaves it
    (the idf_ setter makes it float64, and with it the answer)."""
    vectorizer.idf_ = 1.0 + (np.arange(width) % 13) * 0.25
    vectorizer._tfidf._idf_diag = vectorizer._tfidf._idf_diag.astype(np.float32)


def nmf_case(rows, width, min_seconds):
    from sklearn.decomposition import NMF
    from sklearn.feature_extraction.text import TfidfVectorizer
    words = ["w%d" % k for k in range(width)]
    docs = long_documents(rows, width)
    vectorizer = TfidfVectorizer(vocabulary=words, token_pattern=r"\S+", dtype=np.float32,
                                 norm="l2").fit(docs[:1])
    set_idf(vectorizer, width)
    nmf = NMF(n_components=TOPICS, init="random", random_state=0, max_iter=1)
    nmf.fit(vectorizer.transform(docs[:TOPICS]))
    nmf.components_ = topic_components(TOPICS, width)
    return median_cpu_seconds(lambda: nmf.transform(vectorizer.transform(docs)), min_seconds)


def sklearn_case(what, rows, width, min_seconds):
    """Runs one case in this process; prints "seconds S rss R [dense S R]"."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if what == "nmf":
        import warnings
        warnings.simplefilter("ignore")  # NMF's ConvergenceWarning at max_iter
        seconds = nmf_case(rows, width, min_seconds)
        rss = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        print("seconds %.6f rss %d" % (seconds, rss))
        return
    if what == "polynomial":
        from sklearn.preprocessing import PolynomialFeatures
        x = polynomial_rows(rows, width)
        poly = PolynomialFeatures(degree=2).fit(x[:1])
        seconds = median_cpu_seconds(lambda: poly.transform(x), min_seconds)
        rss = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        print("seconds %.6f rss %d" % (seconds, rss))
        return
    from sklearn.feature_extraction.text import TfidfVectorizer
    words = ["w%d" % k for k in range(width)]
    docs = documents(rows, width)
    vectorizer = TfidfVectorizer(vocabulary=words, token_pattern=r"\S+", dtype=np.float32,
                                 norm="l2").fit(docs[:1])
    set_idf(vectorizer, width)
    seconds = median_cpu_seconds(lambda: vectorizer.transform(docs), min_seconds)
    rss = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    dense = median_cpu_seconds(lambda: vectorizer.transform(docs).toarray(), min_seconds)
    dense_rss = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print("seconds %.6f rss %d dense %.6f %d" % (seconds, rss, dense, dense_rss))


def run(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--min-time", type=float, default=2.0)
    parser.add_argument("--build", default=os.environ.get("ZYVO_BUILD_DIR",
                                                          str(ROOT / "build" / "release")))
    parser.add_argument("--timing", nargs="*", default=[])
    parser.add_argument("--model", action="store_true")
    parser.add_argument("--system-allocator", action="store_true")
    parser.add_argument("--cases", nargs="*", default=[])
    parser.add_argument("--sklearn-case", nargs=3)
    args = parser.parse_args()
    if args.sklearn_case:
        what, rows, width = args.sklearn_case
        sklearn_case(what, int(rows), int(width), args.min_time)
        return
    import sklearn
    programs = [str(pathlib.Path(args.build) / "bench" / "wide_timing")] + args.timing
    print("scikit-learn %s, numpy %s; CPU seconds per call (peak RSS rise, MB)" %
          (sklearn.__version__, np.__version__))
    header = "| case | scikit-learn |" + "".join(" %s |" % p for p in programs)
    print(header)
    print("|---" * (2 + len(programs)) + "|")
    allocator = ["--system-allocator"] if args.system_allocator else []
    for what, rows, width in CASES:
        if args.cases and what not in args.cases:
            continue
        theirs = run([sys.executable, __file__, "--min-time", str(args.min_time),
                      "--sklearn-case", what, str(rows), str(width)])
        workload = what + ("-model" if args.model or what == "nmf" else "")
        ours = [run([p] + allocator + [workload, str(rows), str(width), str(args.min_time)])
                for p in programs]
        mb = lambda b: int(b) / 1e6  # noqa: E731
        sk = "%.4f (%.0f)" % (float(theirs[1]), mb(theirs[3]))
        if len(theirs) > 4:
            sk += "; dense %.4f (%.0f)" % (float(theirs[5]), mb(theirs[6]))
        cells = "".join(" %.4f (%.0f) |" % (float(o[1]), mb(o[3])) for o in ours)
        label = "%s, %d %s" % (
            "polynomial over %d columns" % width if what == "polynomial"
            else "TF-IDF over %d terms" % width if what == "tfidf"
            else "TF-IDF over %d terms and NMF onto %d topics" % (width, TOPICS), rows,
            "rows" if what == "polynomial" else "documents")
        print("| %s | %s |%s" % (label, sk, cells))


if __name__ == "__main__":
    main()
