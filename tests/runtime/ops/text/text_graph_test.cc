// The load-time simplifications of text nodes: an NGram of sizes 1 to 1 over compact token rows
// goes, and a Tokenizer, CountVectorizer, TfIdfTransformer (and Normalizer) one after another
// become one TfIdfChainNode, only where nothing else reads what they leave out. A simplified list
// answers with the bits of the nodes it replaces (and refuses with their messages) over generated
// documents, every kind of idf table, binary counts and every norm; an NGram(1, 1) costs a
// prediction nothing.
#include "runtime/ops/text/text_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loader/operator_families.h"
#include "runtime/ops/text/tfidf_chain.h"
#include "support/prediction_peak.h"
#include "support/same_answer.h"
#include "support/text_op_cases.h"
#include "support/wide_models.h"

namespace zyvo::rt::impl {
namespace text_graph_test {
namespace {

using namespace ::zyvo::rt::impl::testing;
namespace wide = ::zyvo::rt::testing::wide;
using ::zyvo::rt::testing::predict_for_peak;
using ::zyvo::rt::testing::PredictionPeak;
using ::zyvo::rt::testing::same_bits;
using NodeList = std::vector<std::unique_ptr<GraphNode>>;

std::unique_ptr<GraphNode> node(const std::string& domain, const std::string& op,
                                std::vector<std::string> inputs, std::vector<std::string> outputs,
                                Attrs attrs = {}) {
  auto n = std::make_unique<OperatorNode>(domain, op, std::move(attrs));
  n->inputs = std::move(inputs);
  n->outputs = std::move(outputs);
  n->name = op;
  return n;
}

std::unique_ptr<GraphNode> text(const std::string& op, const std::string& in,
                                const std::string& out, Attrs attrs = {}) {
  return node("zyvo.text", op, {in}, {out}, std::move(attrs));
}

std::unique_ptr<GraphNode> unit_ngram(const std::string& in, const std::string& out) {
  return text("NGram", in, out, {{"n_min", int_attr(1)}, {"n_max", int_attr(1)}});
}

// `rows` generated texts (seed 29) of the vocabulary's words in mixed case and words outside
// it, row 5 of 400 words.
std::vector<std::string> documents(int rows) {
  return generated_texts(
      29, rows,
      {"the", "The", "RAIN", "wind", "a", "caf\xc3\xa9", "x", "longer-than-fifteen-bytes", "w7",
       "unknown", "Longer-Than-Fifteen-Bytes-And-Past-Every-Word", "7"},
      30, 5, 400);
}

// The vocabulary: words listed twice, an empty one and one in upper case, which no token meets.
const std::vector<std::string> kWords = {
    "the", "rain", "wind", "caf\xc3\xa9", "a", "x", "rain", "", "The", "longer-than-fifteen-bytes",
    "w7",  "7"};

// The idf tables the weigher reads, each as the model file may give it.
std::vector<std::pair<std::string, Tensor>> idf_tables() {
  const int v = static_cast<int>(kWords.size());
  std::vector<float> plain;
  for (int k = 0; k < v; ++k) plain.push_back(1.0f + static_cast<float>(k % 3) * 0.5f);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> awkward = {2.5f, -1.5f,  0.0f, -0.0f, nan,   inf,
                                -inf, 1e-30f, 3.0f, 1.0f,  -2.0f, 0.25f};
  std::vector<double> doubles(plain.begin(), plain.end());
  return {
      {"plain", Tensor::from_floats(1, v, plain)},
      {"negative, zero, NaN and infinite weights", Tensor::from_floats(1, v, awkward)},
      {"one inline weight", Tensor::from_floats(1, 1, {3.0f})},
      {"fewer weights than words", Tensor::from_floats(1, 3, {2.0f, 0.5f, 4.0f})},
      {"sparse", Tensor::sparse_csr_f32(1, v, {2.0f, -3.0f}, {1, 5}, {0, 2}, 0.5f)},
      {"FLOAT64", Tensor::from_doubles(1, v, doubles)},
  };
}

// Tokenizer (text -> tokens), NGram(1, 1) (-> grams) when `ngram`, CountVectorizer (-> counts),
// TfIdfTransformer (-> weighted) and, when `norm` is not null, Normalizer (-> features).
NodeList tfidf_nodes(bool ngram, bool binary, const char* norm) {
  NodeList nodes;
  nodes.push_back(text("Tokenizer", "text", "tokens"));
  if (ngram) nodes.push_back(unit_ngram("tokens", "grams"));
  nodes.push_back(text("CountVectorizer", ngram ? "grams" : "tokens", "counts",
                       {{"vocabulary", tensor_attr("words")}, {"binary", bool_attr(binary)}}));
  nodes.push_back(text("TfIdfTransformer", "counts", "weighted", {{"idf", tensor_attr("idf")}}));
  if (norm != nullptr) {
    nodes.push_back(node("zyvo.feature", "Normalizer", {"weighted"}, {"features"},
                         {{"norm", string_attr(norm)}}));
  }
  return nodes;
}

struct NodesRun {
  Status status;
  TensorMap values;
};

// The nodes run in order over a store holding `inputs`, as a graph run runs them.
NodesRun run_nodes(const NodeList& nodes, const TensorMap& inputs, int rows) {
  register_builtin_operators();
  ValueStore store;
  store.values = inputs;
  NodesRun run;
  for (const auto& n : nodes) {
    run.status = n->execute(store, rows);
    if (!run.status.ok()) break;
  }
  run.values = std::move(store.values);
  return run;
}

// `nodes` simplified for a model that answers `answered` (its user functions reading
// `function_columns`) answer as they do unsimplified, refusals included, and answer when
// `answers`; the simplified list.
NodeList expect_same_answers(const std::function<NodeList()>& make,
                             const std::vector<std::string>& answered, const TensorMap& inputs,
                             int rows, const std::vector<std::string>& function_columns = {},
                             bool answers = true) {
  NodeList simplified = make();
  simplify_text_nodes(simplified, answered, function_columns);
  const NodesRun want = run_nodes(make(), inputs, rows);
  const NodesRun got = run_nodes(simplified, inputs, rows);
  EXPECT_EQ(got.status.code(), want.status.code());
  EXPECT_EQ(got.status.message(), want.status.message());
  EXPECT_EQ(want.status.ok(), answers) << want.status.message();
  if (want.status.ok() && got.status.ok()) {
    for (const std::string& name : answered) {
      EXPECT_TRUE(same_bits(got.values.at(name), want.values.at(name))) << name;
    }
  }
  return simplified;
}

TensorMap tables(const Tensor& idf) {
  TensorMap inputs;
  inputs["words"] = string_tensor(1, static_cast<int>(kWords.size()), kWords);
  inputs["idf"] = idf;
  return inputs;
}

TEST(TextGraph, AFusedTfIdfChainGivesTheBitsOfItsNodes) {
  const std::vector<std::string> texts = documents(200);
  const char* norms[] = {nullptr, "l2", "l1", "max", ""};
  for (const auto& [what, idf] : idf_tables()) {
    for (const bool binary : {false, true}) {
      for (const char* norm : norms) {
        for (const bool ngram : {false, true}) {
          const std::string label = what + (binary ? ", binary" : "") + ", norm " +
                                    (norm ? std::string("'") + norm + "'" : "none") +
                                    (ngram ? ", NGram(1, 1)" : "");
          SCOPED_TRACE(label);
          TensorMap inputs = tables(idf);
          inputs["text"] = text_column(texts);
          const std::vector<std::string> answered = {norm ? "features" : "weighted"};
          const auto make = [&] { return tfidf_nodes(ngram, binary, norm); };
          const NodeList simplified = expect_same_answers(make, answered, inputs, 200);
          ASSERT_EQ(simplified.size(), 1u);
          EXPECT_NE(dynamic_cast<const TfIdfChainNode*>(simplified[0].get()), nullptr);
          // Text that is not a string tensor has no words; a run of no rows makes no row.
          inputs["text"] = Tensor::from_floats(200, 1, std::vector<float>(200, 1.0f));
          expect_same_answers(make, answered, inputs, 200);
          inputs["text"] = text_column({});
          expect_same_answers(make, answered, inputs, 0);
          inputs["text"] = text_column({"rain"});
          expect_same_answers(make, answered, inputs, 1);
        }
      }
    }
  }
}

TEST(TextGraph, AFusedTfIdfChainRefusesWithItsNodesMessages) {
  const std::vector<std::string> texts = documents(20);
  TensorMap inputs = tables(Tensor::from_floats(1, 1, {2.0f}));
  inputs["text"] = text_column(texts);
  const auto fused = [](const char* vocabulary, const char* idf) {
    return [=] {
      NodeList nodes;
      nodes.push_back(text("Tokenizer", "text", "tokens"));
      nodes.push_back(
          text("CountVectorizer", "tokens", "counts", {{"vocabulary", tensor_attr(vocabulary)}}));
      nodes.push_back(text("TfIdfTransformer", "counts", "weighted", {{"idf", tensor_attr(idf)}}));
      return nodes;
    };
  };
  // Fewer text rows than the run's; a vocabulary that is not text; an idf that is not there.
  expect_same_answers(fused("words", "idf"), {"weighted"}, inputs, 21, {}, false);
  expect_same_answers(fused("idf", "idf"), {"weighted"}, inputs, 20, {}, false);
  expect_same_answers(fused("words", "absent"), {"weighted"}, inputs, 20, {}, false);
  const NodesRun refused = run_nodes(fused("words", "absent")(), inputs, 20);
  EXPECT_EQ(refused.status.message(), "TfIdfTransformer: missing idf");
}

// Each list, simplified for what its model answers, keeps the nodes it should and answers as it
// does unsimplified.
TEST(TextGraph, NodesGoOnlyWhereNothingElseReadsWhatTheyMake) {
  TensorMap inputs = tables(Tensor::from_floats(1, 1, {2.0f}));
  inputs["text"] = text_column(documents(50));
  inputs["request_tokens"] = token_rows({{"rain", "", "wind"}, {}, {"x"}});
  const Attrs vocabulary = {{"vocabulary", tensor_attr("words")}};
  const Attrs idf = {{"idf", tensor_attr("idf")}};
  const auto tail = [&](NodeList& nodes, const std::string& tokens) {
    nodes.push_back(text("CountVectorizer", tokens, "counts", vocabulary));
    nodes.push_back(text("TfIdfTransformer", "counts", "weighted", idf));
  };
  const struct Case {
    const char* what;
    std::function<NodeList()> make;
    std::vector<std::string> answered;
    std::vector<std::string> function_columns;
    size_t nodes_left;
    int rows = 50;
  } cases[] = {
      {"the chain", [&] { return tfidf_nodes(false, false, "l2"); }, {"features"}, {}, 1},
      {"the chain and its unit n-grams",
       [&] { return tfidf_nodes(true, false, "l2"); },
       {"features"},
       {},
       1},
      {"answered tokens",
       [&] { return tfidf_nodes(false, false, nullptr); },
       {"weighted", "tokens"},
       {},
       3},
      {"counts a user function reads",
       [&] { return tfidf_nodes(false, false, nullptr); },
       {"weighted"},
       {"counts"},
       3},
      {"weighted counts another node reads",
       [&] {
         NodeList nodes = tfidf_nodes(false, false, "l1");
         nodes.push_back(node("zyvo.core", "Identity", {"weighted"}, {"copy"}));
         return nodes;
       },
       {"features", "copy"},
       {},
       3},
      {"counts read twice",
       [&] {
         NodeList nodes = tfidf_nodes(false, false, nullptr);
         nodes.push_back(node("zyvo.core", "Identity", {"counts"}, {"copy"}));
         return nodes;
       },
       {"weighted", "copy"},
       {},
       4},
      {"a node between them",
       [&] {
         NodeList nodes;
         nodes.push_back(text("Tokenizer", "text", "tokens"));
         nodes.push_back(text("Lowercase", "text", "lowered"));
         tail(nodes, "tokens");
         return nodes;
       },
       {"weighted", "lowered"},
       {},
       4},
      {"n-grams of 1 and 2",
       [&] {
         NodeList nodes;
         nodes.push_back(text("Tokenizer", "text", "tokens"));
         nodes.push_back(text("NGram", "tokens", "grams", {{"n_min", int_attr(1)}}));
         tail(nodes, "grams");
         return nodes;
       },
       {"weighted"},
       {},
       4},
      {"unit n-grams of a request's token rows, which may hold gaps",
       [&] {
         NodeList nodes;
         nodes.push_back(unit_ngram("request_tokens", "grams"));
         tail(nodes, "grams");
         return nodes;
       },
       {"weighted"},
       {},
       3,
       3},
      {"answered unit n-grams",
       [&] {
         NodeList nodes;
         nodes.push_back(text("Tokenizer", "text", "tokens"));
         nodes.push_back(unit_ngram("tokens", "grams"));
         tail(nodes, "grams");
         return nodes;
       },
       {"weighted", "grams"},
       {},
       4},
      {"unit n-grams read after their tokens are written again",
       [&] {
         NodeList nodes;
         nodes.push_back(text("Tokenizer", "text", "tokens"));
         nodes.push_back(unit_ngram("tokens", "grams"));
         nodes.push_back(text("StopWordsRemover", "request_tokens", "tokens"));
         tail(nodes, "grams");
         return nodes;
       },
       {"weighted", "tokens"},
       {},
       5,
       3},
      {"unit n-grams of stop-word-free tokens, twice",
       [&] {
         NodeList nodes;
         nodes.push_back(text("Tokenizer", "text", "tokens"));
         nodes.push_back(text("StopWordsRemover", "tokens", "kept"));
         nodes.push_back(unit_ngram("kept", "grams"));
         nodes.push_back(unit_ngram("grams", "grams"));
         tail(nodes, "grams");
         return nodes;
       },
       {"weighted"},
       {},
       4},
      {"unit n-grams of a regular expression's tokens, empty ones kept",
       [&] {
         NodeList nodes;
         nodes.push_back(
             text("RegexTokenizer", "text", "tokens", {{"min_token_length", int_attr(0)}}));
         nodes.push_back(unit_ngram("tokens", "grams"));
         tail(nodes, "grams");
         return nodes;
       },
       {"weighted"},
       {},
       4},
      {"unit n-grams of a regular expression's tokens",
       [&] {
         NodeList nodes;
         nodes.push_back(text("RegexTokenizer", "text", "tokens"));
         nodes.push_back(unit_ngram("tokens", "grams"));
         tail(nodes, "grams");
         return nodes;
       },
       {"weighted"},
       {},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NodeList simplified =
        expect_same_answers(c.make, c.answered, inputs, c.rows, c.function_columns);
    EXPECT_EQ(simplified.size(), c.nodes_left);
  }
}

// Through Model::predict on one thread: a model with an NGram(1, 1) after its Tokenizer holds no
// more working memory than the same model without it, and answers the same.
TEST(TextGraph, AUnitNGramCostsAPredictionNothing) {
  std::vector<std::string> vocabulary;
  for (int k = 0; k < 2000; ++k) vocabulary.push_back(wide::word(k));
  const std::string ngram =
      "nodes { name: \"grams\" domain: \"zyvo.text\" op: \"NGram\"\n"
      "        inputs { name { value: \"tokens\" } } outputs { name: \"grams\" }\n"
      "        attributes { name: \"n_min\" i: 1 } attributes { name: \"n_max\" i: 1 } }\n";
  const TensorMap request = wide::documents(300, 200, 400, 3000);
  uint64_t peaks[2] = {0, 0};
  std::string answers[2];
  for (const int with : {0, 1}) {
    const PredictionPeak run =
        predict_for_peak(wide::counted_and_scored(with ? ngram : "", vocabulary), request, "score");
    peaks[with] = run.peak;
    answers[with] = run.bytes;
  }
  EXPECT_GT(peaks[0], 0u);
  EXPECT_EQ(peaks[1], peaks[0]);
  EXPECT_TRUE(answers[1] == answers[0]);
}

}  // namespace
}  // namespace text_graph_test
}  // namespace zyvo::rt::impl
