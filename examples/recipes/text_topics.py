"""scikit-learn's CountVectorizer(ngram_range=(1, 2), stop_words=[...]) feeding a MultinomialNB,
and the TfidfVectorizer of the same settings feeding a LogisticRegression, on short messages about
the weather, sport and cooking: four text operators, then a naive Bayes body (topics_text_bayes),
or the idf weights, the rows scaled to unit length and a linear body (topics_text_tfidf). Each is
checked at load against predict and predict_proba for every training message and for messages
that are empty, hold only stop words, hold only unseen words, or mix case, digits and punctuation.

The operators follow CountVectorizer's analyzer step by step, in its order:
  lower-case, tokenise   zyvo.text/RegexTokenizer, pattern \\w\\w+ with gaps false: the matches are
                         the tokens (scikit-learn's token_pattern (?u)\\b\\w\\w+\\b; the two
                         agree on ASCII text, where a run of two or more word characters is a
                         token and a single character none)
  stop words             zyvo.text/StopWordsRemover over the single words, before the n-grams,
                         case_sensitive true: scikit-learn looks each lower-cased token up in its
                         list as written, so a listed "The" removes nothing there either
  n-grams                zyvo.text/NGram 1..2: the words left, and each pair of neighbours among
                         them joined by one space ("rain the wind" with "the" listed gives the
                         bigram "rain wind", as scikit-learn does)
  counts                 zyvo.text/CountVectorizer over get_feature_names_out(), in column order
  TfidfVectorizer only   zyvo.text/TfIdfTransformer with idf_, then zyvo.feature/Normalizer l2
Forming the n-grams before removing the stop words gives other features ("rain the" and
"the wind" are dropped, "rain wind" never formed) and other answers.

Where the two must differ (this runtime reads bytes, scikit-learn Unicode characters):
- \\w is ASCII here ([0-9A-Za-z_]); in scikit-learn it is every Unicode letter and digit. A
  non-ASCII letter splits a word here: "café" gives the token "caf", "naïve" the two tokens "na"
  and "ve", "日本語" none; scikit-learn keeps each whole.
- Only A-Z are lowered here; scikit-learn lowers with str.lower(). Beyond the letters above, a
  capital that Python lowers to an ASCII letter differs too: the Kelvin sign in "\\u212aelvin"
  gives "elvin" here and "kelvin" there.
So the model answers as scikit-learn does on ASCII text, which is what the checks hold. On other
text the ASCII pieces of a word count as words of their own: "rainé" counts as the vocabulary word
"rain" here, where scikit-learn sees the unseen word "rainé", and "naïve" counts "na" and "ve".
Fold such text to ASCII before it is sent (or fit with strip_accents="ascii" and fold the
requests the same way) where those words matter.

Run with Debian's interpreter, which sees python3-sklearn:
/usr/bin/python3 examples/recipes/text_topics.py
"""
import numpy as np
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import MultinomialNB
from sklearn.pipeline import make_pipeline

import recipe_text as rt

STOP_WORDS = ["the", "a", "an", "and", "of", "to", "in", "is", "it", "on", "for", "with", "at"]

# (topic, message): 0 weather, 1 sport, 2 cooking.
TRAINING = [
    (0, "Heavy rain and strong wind are expected in the north tonight"),
    (0, "The forecast says sunny skies with a light breeze tomorrow"),
    (0, "Snow is falling on the hills and the roads are icy"),
    (0, "A storm warning for the coast: thunder, hail and rain"),
    (0, "Fog in the valley this morning, clearing by noon"),
    (0, "Temperatures drop to minus 5 degrees at night"),
    (0, "Rain wind and more rain: the weekend forecast is grim"),
    (0, "Sunny and warm, with 28 degrees in the afternoon"),
    (0, "The wind turned north and the clouds rolled in"),
    (0, "Light snow showers, icy patches on the roads"),
    (0, "Drizzle all day and a cold wind from the sea"),
    (0, "Clear skies tonight, frost by the morning"),
    (1, "The home team won the match 3 to 1 after extra time"),
    (1, "A late goal in the second half sealed the win"),
    (1, "She ran the marathon in under three hours"),
    (1, "The coach praised the defence after a hard match"),
    (1, "Tennis final tonight: the champion faces a young rival"),
    (1, "The striker scored twice and the fans cheered"),
    (1, "Cycling race ends with a sprint finish on the hill"),
    (1, "The team lost at home and the coach resigned"),
    (1, "Swimming relay record broken at the championship"),
    (1, "Extra time, penalties and a goal keeper hero"),
    (2, "Chop the onions and fry them in butter until golden"),
    (2, "Bake the bread at 220 degrees for 30 minutes"),
    (2, "Whisk the eggs with sugar and fold in the flour"),
    (2, "Simmer the tomato sauce with garlic and basil"),
    (2, "Season the soup with salt, pepper and a pinch of thyme"),
    (2, "Roast the chicken with lemon and rosemary"),
    (2, "Knead the dough and let it rest for an hour"),
    (2, "Fry the garlic in olive oil, then add the rice"),
    (2, "The cake needs butter, sugar, eggs and flour"),
    (2, "Boil the pasta in salted water for ten minutes"),
]

# Unseen words, stop words only, empty (the priors decide: weather, the largest class), and the classes in mixed case and punctuation.
PROBES = [
    "",
    "   ",
    "the and of a",
    "The AND of",
    "zebra quantum xylophone",
    "I",
    "RAIN, RAIN and WIND!!!",
    "goal... goal-keeper; Goal",
    "fry_the garlic2 butter 220",
    "the rain in the match of the bread",
    "rain the wind",
    "Snow-covered roads; the team's coach",
    "a b c d e f g",
    "Bake bread, roast chicken: dinner at 8",
]


def operator(name, op, source, target, attributes=()):
    lines = ["nodes {", f'  name: "{name}"', f'  domain: "{op.split("/")[0]}"',
             f'  op: "{op.split("/")[1]}"', f'  inputs {{ name {{ value: "{source}" }} }}',
             f'  outputs {{ name: "{target}" }}']
    return lines + [f"  attributes {{ {a} }}" for a in attributes] + ["}"]


def analyzer_lines(vocabulary):
    """The input "text" through the vectorizer's analyzer to the counts of the vocabulary's terms
    (graph value "counts"), and the vocabulary itself as a tensor entry."""
    return (
        operator("tokens", "zyvo.text/RegexTokenizer", "text", "tokens",
                 ['name: "pattern" s: "\\\\w\\\\w+"', 'name: "gaps" b: false'])
        + operator("stop_words", "zyvo.text/StopWordsRemover", "tokens", "words",
                   [f'name: "stop_words" tensor {{ {rt.string_tensor(STOP_WORDS)} }}',
                    'name: "case_sensitive" b: true'])
        + operator("ngrams", "zyvo.text/NGram", "words", "terms",
                   ['name: "n_min" i: 1', 'name: "n_max" i: 2'])
        + operator("counts", "zyvo.text/CountVectorizer", "terms", "counts",
                   ['name: "vocabulary" tensor_ref { id: "vocabulary" }'])
        + [f'tensor_entries {{ id: "vocabulary" dense {{ name: "vocabulary" '
           f"{rt.string_tensor(vocabulary)} }} }}"])


def text_input():
    return ['inputs { name: "text" type { dtype: STRING shape: [-1, 1] } }']


def fitted(vectorizer, estimator, texts, topics):
    """The pipeline of the two fitted on the messages, its vectorizer and its estimator."""
    pipeline = make_pipeline(vectorizer, estimator).fit(texts, topics)
    return pipeline, pipeline.steps[0][1], pipeline.steps[1][1]


def bayes_model(texts, topics, checked):
    pipeline, vectorizer, bayes = fitted(
        CountVectorizer(ngram_range=(1, 2), stop_words=STOP_WORDS), MultinomialNB(alpha=0.5),
        texts, topics)
    lines = rt.header("topics_text_bayes", "text_topics.py", [
        "A message's topic (0 weather, 1 sport, 2 cooking): CountVectorizer(ngram_range=(1, 2),",
        "stop_words=[...]) and MultinomialNB. Tokens, then stop words, then n-grams, as",
        "scikit-learn's analyzer runs them; equal to it on ASCII text.",
    ])
    lines += text_input() + [
        'outputs { name: "label" type { dtype: FLOAT32 shape: [-1, 1] } }',
        'outputs { name: "probabilities" type { dtype: FLOAT32 shape: '
        f"[-1, {len(bayes.classes_)}] }} }}",
    ]
    lines += analyzer_lines(vectorizer.get_feature_names_out())
    lines += [
        "nodes {",
        '  name: "bayes"',
        '  inputs { name { value: "counts" } }',
        '  outputs { name: "label" }',
        '  outputs { name: "probabilities" }',
        "  naive_bayes {",
        f"    class_log_priors {{ {rt.tensor(bayes.class_log_prior_)} }}",
        f"    multinomial {{ feature_log_prob {{ {rt.tensor(bayes.feature_log_prob_)} }} }}",
        "  }",
        "}",
    ]
    # The node answers the class index and the probabilities as FLOAT32.
    lines += rt.checks("text", rt.string_tensor(checked, column=True), [
        ("label", rt.float32_tensor(pipeline.predict(checked).reshape(-1, 1))),
        ("probabilities", rt.float32_tensor(pipeline.predict_proba(checked))),
    ], 1e-6, "every training message and the probes, as predict and predict_proba give them")
    rt.write("topics_text_bayes", lines)


def tfidf_model(texts, topics, checked):
    pipeline, vectorizer, logistic = fitted(
        TfidfVectorizer(ngram_range=(1, 2), stop_words=STOP_WORDS),
        LogisticRegression(C=10.0, max_iter=2000), texts, topics)
    lines = rt.header("topics_text_tfidf", "text_topics.py", [
        "A message's topic (0 weather, 1 sport, 2 cooking): TfidfVectorizer(ngram_range=(1, 2),",
        "stop_words=[...]) and LogisticRegression: the counts of the analyzer, weighted by idf_",
        "and scaled to unit length (norm='l2'), then a linear body with SOFTMAX.",
    ])
    lines += text_input() + rt.classifier_io("text", 0, len(logistic.classes_))[1:]
    lines += analyzer_lines(vectorizer.get_feature_names_out())
    lines += operator("idf", "zyvo.text/TfIdfTransformer", "counts", "weighted",
                      [f'name: "idf" {rt.tensor(vectorizer.idf_)}'])
    lines += operator("unit_rows", "zyvo.feature/Normalizer", "weighted", "tfidf",
                      ['name: "norm" s: "l2"'])
    lines += ["nodes {", '  name: "logistic"', '  inputs { name { value: "tfidf" } }',
              '  outputs { name: "label" }', '  outputs { name: "probabilities" }',
              rt.linear_body(logistic.coef_, logistic.intercept_, "SOFTMAX"), "}"]
    # The weights are FLOAT32 products in the operators; the linear body is double.
    lines += rt.checks("text", rt.string_tensor(checked, column=True), [
        ("label", rt.int64_column(pipeline.predict(checked))),
        ("probabilities", rt.float64_tensor(pipeline.predict_proba(checked))),
    ], 1e-6, "every training message and the probes, as predict and predict_proba give them")
    rt.write("topics_text_tfidf", lines)


def main():
    texts = [text for _, text in TRAINING]
    topics = np.array([topic for topic, _ in TRAINING])
    checked = texts + PROBES
    bayes_model(texts, topics, checked)
    tfidf_model(texts, topics, checked)


if __name__ == "__main__":
    main()
