// Models that are wide because of what their files fix per row (vocabularies, categories, listed
// terms, components) and the requests that meet them: real text batches with one long document,
// and rows of numbers. Shared by the tests of row blocks (at scaled sizes) and the benchmark
// driver that runs them at full size. Header-only; plain functions building messages.
#pragma once

#include <google/protobuf/text_format.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::testing::wide {

inline std::string word(int k) { return "w" + std::to_string(k); }

// The model of `text` (protobuf text format); throws when it does not parse.
inline zyvo::ZYVOModel parsed(const std::string& text) {
  zyvo::ZYVOModel model;
  if (!google::protobuf::TextFormat::ParseFromString(text, &model)) {
    throw std::invalid_argument("not a model text");
  }
  return model;
}

// A dense entry `id` of FLOAT32 `values` and `dims`.
inline void add_floats(zyvo::ZYVOModel& model, const std::string& id,
                       const std::vector<int64_t>& dims, const std::vector<float>& values) {
  zyvo::TensorEntry* entry = model.add_tensor_entries();
  entry->set_id(id);
  zyvo::Tensor* t = entry->mutable_dense();
  t->set_name(id);
  t->mutable_type()->set_dtype(zyvo::FLOAT32);
  for (const int64_t d : dims) t->mutable_type()->add_shape(d);
  for (const float v : values) t->mutable_float32_data()->add_values(v);
}

// A dense STRING entry `id` of `words`, one dimension.
inline void add_strings(zyvo::ZYVOModel& model, const std::string& id,
                        const std::vector<std::string>& words) {
  zyvo::TensorEntry* entry = model.add_tensor_entries();
  entry->set_id(id);
  zyvo::Tensor* t = entry->mutable_dense();
  t->set_name(id);
  t->mutable_type()->set_dtype(zyvo::STRING);
  t->mutable_type()->add_shape(static_cast<int64_t>(words.size()));
  for (const std::string& w : words) t->mutable_string_data()->add_values(w);
}

// `count` coefficients of a linear body, spread over [-1, 1] in a fixed order.
inline std::vector<float> coefficients(int count) {
  std::vector<float> values(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) values[k] = static_cast<float>((k * 37 % 201) - 100) * 0.01f;
  return values;
}

// A linear body reading `input` of `width` columns, one score "score" with its coefficients in
// entry "coef".
inline std::string linear_node(const std::string& input) {
  return "nodes { name: \"score\" inputs { name { value: \"" + input +
         "\" } } outputs { name: \"score\" }\n"
         "  linear { coefficients { tensor_ref { id: \"coef\" } }\n"
         "           intercept { tensor { type { dtype: FLOAT32 shape: [1] } float32_data { "
         "values: [0.25] } } } } }\n";
}

inline const char* kTextInput = "inputs { name: \"text\" type { dtype: STRING shape: [-1, 1] } }\n";

// Tokenizer, then `between` (more nodes from "tokens" to "grams"; none: the tokens are the
// grams), CountVectorizer over `vocabulary` and a linear body: "score" [-1, 1].
inline zyvo::ZYVOModel counted_and_scored(const std::string& between,
                                          const std::vector<std::string>& vocabulary) {
  zyvo::ZYVOModel model =
      parsed(std::string(kTextInput) +
             "outputs { name: \"score\" type { dtype: FLOAT32 shape: [-1, 1] } }\n"
             "nodes { name: \"split\" domain: \"zyvo.text\" op: \"Tokenizer\"\n"
             "        inputs { name { value: \"text\" } } outputs { name: \"tokens\" } }\n" +
             between + "nodes { name: \"count\" domain: \"zyvo.text\" op: \"CountVectorizer\"\n" +
             "        inputs { name { value: \"" + (between.empty() ? "tokens" : "grams") +
             "\" } } outputs { name: \"counts\" }\n"
             "        attributes { name: \"vocabulary\" tensor_ref { id: \"terms\" } } }\n" +
             linear_node("counts"));
  const int terms = static_cast<int>(vocabulary.size());
  add_strings(model, "terms", vocabulary);
  add_floats(model, "coef", {1, terms}, coefficients(terms));
  return model;
}

// Tokenizer -> NGram(1, 2) -> CountVectorizer over `terms` (1,2)-grams (the words w0 ... and the
// pairs "w<k> w<k+1>", half each) -> a linear body: "score" [-1, 1].
inline zyvo::ZYVOModel ngram_count_linear(int terms) {
  std::vector<std::string> vocabulary;
  for (int k = 0; k < terms / 2; ++k) vocabulary.push_back(word(k));
  for (int k = 0; vocabulary.size() < static_cast<size_t>(terms); ++k) {
    vocabulary.push_back(word(k) + " " + word(k + 1));
  }
  return counted_and_scored(
      "nodes { name: \"grams\" domain: \"zyvo.text\" op: \"NGram\"\n"
      "        inputs { name { value: \"tokens\" } } outputs { name: \"grams\" }\n"
      "        attributes { name: \"n_min\" i: 1 } attributes { name: \"n_max\" i: 2 } }\n",
      vocabulary);
}

// Tokenizer -> CountVectorizer over the words w0 ... w<terms - 1> -> a linear body: "score".
inline zyvo::ZYVOModel count_linear(int terms) {
  std::vector<std::string> vocabulary;
  for (int k = 0; k < terms; ++k) vocabulary.push_back(word(k));
  return counted_and_scored("", vocabulary);
}

// The entries "terms" (the words w0 ... w<terms - 1>) and "idf" (1 + (k mod 13) / 4 for word k)
// of the TF-IDF models.
inline void add_terms_and_idf(zyvo::ZYVOModel& model, int terms) {
  std::vector<std::string> vocabulary;
  std::vector<float> idf;
  for (int k = 0; k < terms; ++k) {
    vocabulary.push_back(word(k));
    idf.push_back(1.0f + static_cast<float>(k % 13) * 0.25f);
  }
  add_strings(model, "terms", vocabulary);
  add_floats(model, "idf", {terms}, idf);
}

// Tokenizer -> CountVectorizer -> TfIdfTransformer -> Normalizer over w0 ... w<terms - 1>:
// "features" [-1, terms].
inline zyvo::ZYVOModel tfidf(int terms) {
  zyvo::ZYVOModel model = parsed(
      std::string(kTextInput) + "outputs { name: \"features\" type { dtype: FLOAT32 shape: [-1, " +
      std::to_string(terms) +
      "] } }\n"
      "nodes { name: \"split\" domain: \"zyvo.text\" op: \"Tokenizer\"\n"
      "        inputs { name { value: \"text\" } } outputs { name: \"tokens\" } }\n"
      "nodes { name: \"count\" domain: \"zyvo.text\" op: \"CountVectorizer\"\n"
      "        inputs { name { value: \"tokens\" } } outputs { name: \"counts\" }\n"
      "        attributes { name: \"vocabulary\" tensor_ref { id: \"terms\" } } }\n"
      "nodes { name: \"weigh\" domain: \"zyvo.text\" op: \"TfIdfTransformer\"\n"
      "        inputs { name { value: \"counts\" } } outputs { name: \"weighted\" }\n"
      "        attributes { name: \"idf\" tensor_ref { id: \"idf\" } } }\n"
      "nodes { name: \"norm\" domain: \"zyvo.feature\" op: \"Normalizer\"\n"
      "        inputs { name { value: \"weighted\" } } outputs { name: \"features\" } }\n");
  add_terms_and_idf(model, terms);
  return model;
}

// Tokenizer -> NGram(1, 1) (with `unit_ngram`, as the guide writes ngram_range=(1, 1)) ->
// CountVectorizer -> TfIdfTransformer -> Normalizer over w0 ... w<terms - 1> -> NMF onto
// `components` components: "topics" [-1, components]. Component k's weight of word j is
// ((31 k + 17 j) mod 97) / 1000 (in float); the idf is tfidf()'s.
inline zyvo::ZYVOModel tfidf_nmf(int terms, int components, bool unit_ngram) {
  const std::string grams =
      unit_ngram
          ? "nodes { name: \"grams\" domain: \"zyvo.text\" op: \"NGram\"\n"
            "        inputs { name { value: \"tokens\" } } outputs { name: \"grams\" }\n"
            "        attributes { name: \"n_min\" i: 1 } attributes { name: \"n_max\" i: 1 } }\n"
          : "";
  zyvo::ZYVOModel model = parsed(
      std::string(kTextInput) + "outputs { name: \"topics\" type { dtype: FLOAT32 shape: [-1, " +
      std::to_string(components) +
      "] } }\n"
      "nodes { name: \"split\" domain: \"zyvo.text\" op: \"Tokenizer\"\n"
      "        inputs { name { value: \"text\" } } outputs { name: \"tokens\" } }\n" +
      grams +
      "nodes { name: \"count\" domain: \"zyvo.text\" op: \"CountVectorizer\"\n"
      "        inputs { name { value: \"" +
      (unit_ngram ? "grams" : "tokens") +
      "\" } } outputs { name: \"counts\" }\n"
      "        attributes { name: \"vocabulary\" tensor_ref { id: \"terms\" } } }\n"
      "nodes { name: \"weigh\" domain: \"zyvo.text\" op: \"TfIdfTransformer\"\n"
      "        inputs { name { value: \"counts\" } } outputs { name: \"weighted\" }\n"
      "        attributes { name: \"idf\" tensor_ref { id: \"idf\" } } }\n"
      "nodes { name: \"norm\" domain: \"zyvo.feature\" op: \"Normalizer\"\n"
      "        inputs { name { value: \"weighted\" } } outputs { name: \"features\" } }\n"
      "nodes { name: \"nmf\" domain: \"zyvo.feature\" op: \"NMF\"\n"
      "        inputs { name { value: \"features\" } } outputs { name: \"topics\" }\n"
      "        attributes { name: \"components\" tensor_ref { id: \"components\" } } }\n");
  add_terms_and_idf(model, terms);
  std::vector<float> weights(static_cast<size_t>(components) * terms);
  for (int k = 0; k < components; ++k) {
    for (int j = 0; j < terms; ++j) {
      weights[static_cast<size_t>(k) * terms + j] =
          static_cast<float>((31 * k + 17 * int64_t{j}) % 97) / 1000.0f;
    }
  }
  add_floats(model, "components", {components, terms}, weights);
  return model;
}

// Word k of long document r out of `terms` words: an index drawn uniformly below one drawn
// uniformly below `terms`, so that the first words are the most frequent, as in real text.
// bench/compare/wide_ops_sklearn.py draws the same words.
inline int long_document_word(int64_t r, int64_t k, int terms) {
  const uint64_t x = static_cast<uint64_t>(r) * 1000003u + static_cast<uint64_t>(k);
  const uint64_t h = x * 6364136223846793005u + 1442695040888963407u;
  const uint64_t below = 1 + (h & 0xffffffffu) % static_cast<uint64_t>(terms);
  return static_cast<int>((h >> 32) % below);
}

// `rows` documents of 2,000 to 4,000 words (document r: 2,000 + 7919 r mod 2,001) of
// long_document_word under "text".
inline zyvo::rt::TensorMap long_documents(int rows, int terms) {
  std::vector<std::string> texts(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const int64_t words = 2000 + (int64_t{7919} * r) % 2001;
    std::string& text = texts[static_cast<size_t>(r)];
    for (int64_t k = 0; k < words; ++k) {
      text += (k ? " w" : "w") + std::to_string(long_document_word(r, k, terms));
    }
  }
  zyvo::rt::TensorMap inputs;
  inputs["text"] = zyvo::rt::Tensor::from_strings(rows, 1, std::move(texts));
  return inputs;
}

// A one-hot encoder over `categories` categories of one input column "x", text ("c0" ...) or
// numbers (0 ...): "hot" [-1, categories]; with `scored`, a linear body over it gives "score"
// instead.
inline zyvo::ZYVOModel one_hot(int categories, bool text, bool scored) {
  const std::string n = std::to_string(categories);
  zyvo::ZYVOModel model = parsed(
      std::string("inputs { name: \"x\" type { dtype: ") + (text ? "STRING" : "FLOAT32") +
      " shape: [-1, 1] } }\n" +
      (scored ? "outputs { name: \"score\" type { dtype: FLOAT32 shape: [-1, 1] } }\n"
              : "outputs { name: \"hot\" type { dtype: FLOAT32 shape: [-1, " + n + "] } }\n") +
      "nodes { name: \"ohe\" domain: \"zyvo.feature\" op: \"OneHotEncoder\"\n"
      "        inputs { name { value: \"x\" } } outputs { name: \"hot\" }\n"
      "        attributes { name: \"categories\" tensor_ref { id: \"categories\" } } }\n" +
      (scored ? linear_node("hot") : ""));
  if (text) {
    std::vector<std::string> names;
    for (int k = 0; k < categories; ++k) names.push_back("c" + std::to_string(k));
    add_strings(model, "categories", names);
  } else {
    std::vector<float> values;
    for (int k = 0; k < categories; ++k) values.push_back(static_cast<float>(k));
    add_floats(model, "categories", {categories}, values);
  }
  if (scored) add_floats(model, "coef", {1, categories}, coefficients(categories));
  return model;
}

// Calls `term` with the factors of each term of scikit-learn's powers_ for degree `degree` over
// `cols` columns with the bias (their columns, ascending, a column once per power), in
// scikit-learn's order: by degree, then combinations in lexicographic order of the columns.
inline void for_each_sklearn_term(int cols, int degree,
                                  const std::function<void(const std::vector<int>&)>& term) {
  std::vector<int> chosen;
  term(chosen);
  std::function<void(int, int)> choose = [&](int from, int left) {
    if (left == 0) {
      term(chosen);
      return;
    }
    for (int c = from; c < cols; ++c) {
      chosen.push_back(c);
      choose(c, left - 1);
      chosen.pop_back();
    }
  };
  for (int d = 1; d <= degree; ++d) choose(0, d);
}

// PolynomialFeatures over "x" of `cols` columns with scikit-learn's powers_ of `degree` listed in
// entry "powers", dense or sparse (made from the terms' factors, never dense: 1,000 columns at
// degree 2 are 501,501 terms): "y" [-1, -1].
inline zyvo::ZYVOModel listed_powers(int cols, int degree, bool sparse) {
  zyvo::ZYVOModel model =
      parsed("inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, " + std::to_string(cols) +
             "] } }\n"
             "outputs { name: \"y\" type { dtype: FLOAT32 shape: [-1, -1] } }\n"
             "nodes { name: \"poly\" domain: \"zyvo.feature\" op: \"PolynomialFeatures\"\n"
             "        inputs { name { value: \"x\" } } outputs { name: \"y\" }\n"
             "        attributes { name: \"powers\" tensor_ref { id: \"powers\" } } }\n");
  int64_t rows = 0;
  if (!sparse) {
    std::vector<float> values;
    for_each_sklearn_term(cols, degree, [&](const std::vector<int>& factors) {
      const size_t at = values.size();
      values.resize(at + static_cast<size_t>(cols), 0.0f);
      for (const int c : factors) values[at + static_cast<size_t>(c)] += 1.0f;
      ++rows;
    });
    add_floats(model, "powers", {rows, cols}, values);
    return model;
  }
  zyvo::TensorEntry* entry = model.add_tensor_entries();
  entry->set_id("powers");
  zyvo::SparseTensor* t = entry->mutable_sparse();
  t->set_name("powers");
  t->mutable_type()->set_dtype(zyvo::FLOAT32);
  zyvo::CSRMatrix* csr = t->mutable_csr();
  csr->add_indptr(0);
  int64_t stored = 0;
  for_each_sklearn_term(cols, degree, [&](const std::vector<int>& factors) {
    for (size_t k = 0; k < factors.size();) {
      size_t end = k;
      while (end < factors.size() && factors[end] == factors[k]) ++end;
      csr->add_indices(factors[k]);
      csr->mutable_float32_data()->add_values(static_cast<float>(end - k));
      ++stored;
      k = end;
    }
    csr->add_indptr(stored);
    ++rows;
  });
  t->mutable_type()->add_shape(rows);
  t->mutable_type()->add_shape(cols);
  return model;
}

// PolynomialFeatures over "x" of one column with `terms` listed terms of no factor (a powers
// table of `terms` rows and no columns): a file of under 200 bytes whose every row is `terms`
// ones. "y" [-1, -1].
inline zyvo::ZYVOModel listed_terms_of_no_factor(int terms) {
  return parsed(
      "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 1] } }\n"
      "outputs { name: \"y\" type { dtype: FLOAT32 shape: [-1, -1] } }\n"
      "nodes { name: \"p\" domain: \"zyvo.feature\" op: \"PolynomialFeatures\"\n"
      "        inputs { name { value: \"x\" } } outputs { name: \"y\" }\n"
      "        attributes { name: \"powers\" tensor_ref { id: \"powers\" } } }\n"
      "tensor_entries { id: \"powers\" dense { name: \"powers\" type { dtype: FLOAT32 shape: [" +
      std::to_string(terms) + ", 0] } } }\n");
}

// PolynomialFeatures by degree (min 1, max `degree`, with the bias) over "x" of `cols` columns:
// "y" [-1, -1].
inline zyvo::ZYVOModel polynomial_by_degree(int cols, int degree) {
  return parsed("inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, " + std::to_string(cols) +
                "] } }\n"
                "outputs { name: \"y\" type { dtype: FLOAT32 shape: [-1, -1] } }\n"
                "nodes { name: \"poly\" domain: \"zyvo.feature\" op: \"PolynomialFeatures\"\n"
                "        inputs { name { value: \"x\" } } outputs { name: \"y\" }\n"
                "        attributes { name: \"max_degree\" i: " +
                std::to_string(degree) + " } }\n");
}

// StringReplace of "a" by `replacement` on "text": "replaced" [-1, 1].
inline zyvo::ZYVOModel string_replace(const std::string& replacement) {
  zyvo::ZYVOModel model =
      parsed(std::string(kTextInput) +
             "outputs { name: \"replaced\" type { dtype: STRING shape: [-1, 1] } }\n"
             "nodes { name: \"swap\" domain: \"zyvo.text\" op: \"StringReplace\"\n"
             "        inputs { name { value: \"text\" } } outputs { name: \"replaced\" }\n"
             "        attributes { name: \"old\" s: \"a\" } }\n");
  zyvo::Attribute* attr = model.mutable_nodes(0)->add_attributes();
  attr->set_name("new");
  attr->set_s(replacement);
  return model;
}

// StringReplace of "a" by `grown` bytes, then `lowercases` Lowercase nodes one after another:
// "lowered" [-1, 1].
inline zyvo::ZYVOModel replaced_then_lowered(int grown, int lowercases) {
  std::string text = std::string(kTextInput) +
                     "outputs { name: \"lowered\" type { dtype: STRING shape: [-1, 1] } }\n"
                     "nodes { name: \"swap\" domain: \"zyvo.text\" op: \"StringReplace\"\n"
                     "        inputs { name { value: \"text\" } } outputs { name: \"s0\" }\n"
                     "        attributes { name: \"old\" s: \"a\" }\n"
                     "        attributes { name: \"new\" s: \"" +
                     std::string(static_cast<size_t>(grown), 'B') + "\" } }\n";
  for (int k = 1; k <= lowercases; ++k) {
    const std::string out = k == lowercases ? "lowered" : "s" + std::to_string(k);
    text += "nodes { name: \"lower" + std::to_string(k) +
            "\" domain: \"zyvo.text\" op: \"Lowercase\"\n"
            "        inputs { name { value: \"s" +
            std::to_string(k - 1) + "\" } } outputs { name: \"" + out + "\" } }\n";
  }
  return parsed(text);
}

// KernelPCA (RBF, centred) of `components` components over `samples` fit samples of `cols`
// columns: "z" [-1, components].
inline zyvo::ZYVOModel kernel_pca(int samples, int cols, int components) {
  zyvo::ZYVOModel model = parsed(
      "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, " + std::to_string(cols) +
      "] } }\n"
      "outputs { name: \"z\" type { dtype: FLOAT32 shape: [-1, " +
      std::to_string(components) +
      "] } }\n"
      "nodes { name: \"kpca\" domain: \"zyvo.feature\" op: \"KernelPCA\"\n"
      "        inputs { name { value: \"x\" } } outputs { name: \"z\" }\n"
      "        attributes { name: \"kernel\" s: \"rbf\" } attributes { name: \"gamma\" f32: 0.1 }\n"
      "        attributes { name: \"fit_samples\" tensor_ref { id: \"fit\" } }\n"
      "        attributes { name: \"dual_components\" tensor_ref { id: \"dual\" } }\n"
      "        attributes { name: \"kernel_center_row_mean\" tensor_ref { id: \"rows\" } }\n"
      "        attributes { name: \"kernel_center_all_mean\" tensor_ref { id: \"all\" } } }\n");
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto drawn = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = unit(rng);
    return v;
  };
  add_floats(model, "fit", {samples, cols}, drawn(static_cast<size_t>(samples) * cols));
  add_floats(model, "dual", {components, samples},
             drawn(static_cast<size_t>(components) * samples));
  add_floats(model, "rows", {samples}, drawn(static_cast<size_t>(samples)));
  add_floats(model, "all", {1}, {0.125f});
  return model;
}

// `rows` documents of `low` to `high` words out of w0 ... w<vocabulary - 1> (seed 3), each a row
// of "text"; the row `long_at` (when `long_words` is above 0) of `long_words` words instead.
inline zyvo::rt::TensorMap documents(int rows, int low, int high, int vocabulary, int long_at = -1,
                                     int long_words = 0) {
  std::mt19937 rng(3);
  std::vector<std::string> texts(static_cast<size_t>(rows));
  auto text_of = [&](int words) {
    std::string text;
    for (int w = 0; w < words; ++w) {
      text += (w ? " " : "") + word(static_cast<int>(rng() % static_cast<uint32_t>(vocabulary)));
    }
    return text;
  };
  for (int r = 0; r < rows; ++r) {
    const int words = r == long_at && long_words > 0
                          ? long_words
                          : low + static_cast<int>(rng() % static_cast<uint32_t>(high - low + 1));
    texts[static_cast<size_t>(r)] = text_of(words);
  }
  zyvo::rt::TensorMap inputs;
  inputs["text"] = zyvo::rt::Tensor::from_strings(rows, 1, std::move(texts));
  return inputs;
}

// `rows` rows of `cols` numbers in [-1, 1] (seed 9) under "x".
inline zyvo::rt::TensorMap numbers(int rows, int cols) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> values(static_cast<size_t>(rows) * cols);
  for (float& v : values) v = unit(rng);
  zyvo::rt::TensorMap inputs;
  inputs["x"] = zyvo::rt::Tensor::from_floats(rows, cols, std::move(values));
  return inputs;
}

// `rows` categories of `categories` under "x": texts "c<k>" or the numbers k.
inline zyvo::rt::TensorMap categories(int rows, int categories, bool text) {
  zyvo::rt::TensorMap inputs;
  if (text) {
    std::vector<std::string> names(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      names[static_cast<size_t>(r)] = "c" + std::to_string((int64_t{r} * 7919) % categories);
    }
    inputs["x"] = zyvo::rt::Tensor::from_strings(rows, 1, std::move(names));
    return inputs;
  }
  std::vector<float> values(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    values[static_cast<size_t>(r)] = static_cast<float>((int64_t{r} * 7919) % categories);
  }
  inputs["x"] = zyvo::rt::Tensor::from_floats(rows, 1, std::move(values));
  return inputs;
}

// `rows` texts of `a_count` letters 'a' under "text"; row `long_at` of `long_count` of them.
inline zyvo::rt::TensorMap letters(int rows, int a_count, int long_at = -1, int long_count = 0) {
  std::vector<std::string> texts(static_cast<size_t>(rows), std::string(a_count, 'a'));
  if (long_at >= 0) texts[static_cast<size_t>(long_at)] = std::string(long_count, 'a');
  zyvo::rt::TensorMap inputs;
  inputs["text"] = zyvo::rt::Tensor::from_strings(rows, 1, std::move(texts));
  return inputs;
}

}  // namespace zyvo::rt::testing::wide
