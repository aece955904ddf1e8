// Throughput of the text operators through the registry: the vectorizers on token matrices of 20
// tokens per row, the tokenizers and string operators on rows of 200 bytes, NGram sizes 1 to 3;
// and a TF-IDF's four nodes one after another against the one node they become at load.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_node.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/text/text_graph.h"

namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::impl::AttrKind;
using zyvo::rt::impl::AttrVal;

constexpr int kTokensPerRow = 20;
// Vocabulary entries are word(0) to word(49999), while the generators draw numbers up to 99,999,
// so a token is in the vocabulary exactly when its number is below this.
constexpr int kVocabularySize = 50000;

// Wraps cells as a string tensor. They must come row by row and number rows * cols, which is not
// checked here. The text lives in extras, which has to be allocated before strings can be
// assigned.
Tensor strings(int rows, int cols, std::vector<std::string> cells) {
  Tensor t;
  t.dtype = DataType::STRING;
  t.rows = rows;
  t.cols = cols;
  t.extras = std::make_unique<Tensor::Extras>();
  t.extras->strings = std::move(cells);
  return t;
}

// Token generators and vocabulary builders both spell words through this function, which is what
// makes a drawn token match its entry: word(7) is "w7" in both.
std::string word(int k) { return "w" + std::to_string(k); }

// Rows of 20 tokens drawn from twice the vocabulary, so about half are out of it.
Tensor token_matrix(int rows) {
  std::mt19937 rng(11);
  // The upper bound is inclusive, hence the - 1: numbers run from 0 to 99,999.
  std::uniform_int_distribution<int> pick(0, 2 * kVocabularySize - 1);
  std::vector<std::string> cells;
  for (int i = 0; i < rows * kTokensPerRow; ++i) cells.push_back(word(pick(rng)));
  return strings(rows, kTokensPerRow, std::move(cells));
}

// Rows of 200 bytes of lower-case words of 1 to 9 letters separated by one or two spaces.
Tensor text_rows(int rows) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> length(1, 9);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> cells;
  for (int r = 0; r < rows; ++r) {
    std::string text;
    // The last word and its spaces may overshoot: from 199 bytes, a 9-letter word and two spaces
    // reach 210. The resize after the loop cuts every row to exactly 200 bytes, possibly in the
    // middle of a word.
    while (text.size() < 200) {
      for (int n = length(rng); n > 0; --n) text.push_back(static_cast<char>(letter(rng)));
      // One gap in four on average is two spaces wide, so splitting has to cope with runs of
      // spaces.
      text += (rng() % 4 == 0) ? "  " : " ";
    }
    text.resize(200);
    cells.push_back(std::move(text));
  }
  return strings(rows, 1, std::move(cells));
}

// Rows of 20 vocabulary-like words ("w" and a number below twice the vocabulary's size, so about
// half are in it), some in upper case, separated by spaces.
Tensor word_rows(int rows) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> pick(0, 2 * kVocabularySize - 1);
  std::vector<std::string> cells;
  for (int r = 0; r < rows; ++r) {
    std::string text;
    for (int k = 0; k < kTokensPerRow; ++k) {
      // About one word in eight gets a capital "W". "W123" equals the vocabulary's "w123" only
      // after lower-casing, so these words give case folding some work.
      text += rng() % 8 == 0 ? "W" + std::to_string(pick(rng)) : word(pick(rng));
      // Also added after the last word, so each row ends in a space.
      text += ' ';
    }
    cells.push_back(std::move(text));
  }
  return strings(rows, 1, std::move(cells));
}

// This helper and the two below set kind together with the one field that belongs to it; a kind
// without its field would leave the operator reading a default value.
AttrVal string_attr(std::string s) {
  AttrVal a;
  a.kind = AttrKind::STRING;
  a.s = std::move(s);
  return a;
}
AttrVal int_attr(int64_t i) {
  AttrVal a;
  a.kind = AttrKind::INT;
  a.i = i;
  return a;
}
// Carries the name of a tensor, not its data. The caller must put the tensor under that name in
// the store, or in the constants behind it, before the operator runs.
AttrVal tensor_attr(std::string name) {
  AttrVal a;
  a.kind = AttrKind::TENSOR_REF;
  a.tensor_ref = std::move(name);
  return a;
}

// Shared driver: looks the operator up in the "zyvo.text" domain, stores the input as "x", then
// times repeated calls that write "y". The store belongs to the caller, so tables named by the
// attributes can be placed in it first. A missing operator or a failed call marks the benchmark as
// skipped with a message.
void run_operator(benchmark::State& state, const char* op, Tensor input, int rows,
                  const std::unordered_map<std::string, AttrVal>& attrs, impl::ValueStore& store) {
  // Must come before the lookup. Each benchmark registers for itself because a filter may run any
  // one of them alone.
  impl::register_builtin_operators();
  const impl::OpFn* fn = impl::OperatorRegistry::instance().find("zyvo.text", op);
  if (fn == nullptr) {
    state.SkipWithError("operator not registered");
    return;
  }
  store.values["x"] = std::move(input);
  const std::vector<std::string> inputs = {"x"};
  const std::vector<std::string> outputs = {"y"};
  for (auto _ : state) {
    // The store lives across iterations, so from the second call on the operator finds the
    // previous "y" already there.
    const zyvo::rt::Status s = (*fn)(store, rows, inputs, outputs, attrs);
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(store.values["y"]);
  }
  // Items are rows, whatever the number of tokens or bytes in a row.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

void BM_HashingVectorizer(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  impl::ValueStore store;
  run_operator(state, "HashingVectorizer", token_matrix(rows), rows, {}, store);
}
BENCHMARK(BM_HashingVectorizer)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_CountVectorizer(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::vector<std::string> words;
  for (int k = 0; k < kVocabularySize; ++k) words.push_back(word(k));
  impl::ValueStore store;
  // The key must equal the name given to tensor_attr below. Entry k is word(k), in one row of
  // 50,000 cells.
  store.values["vocabulary"] = strings(1, kVocabularySize, std::move(words));
  run_operator(state, "CountVectorizer", token_matrix(rows), rows,
               {{"vocabulary", tensor_attr("vocabulary")}}, store);
}
BENCHMARK(BM_CountVectorizer)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_RegexTokenizer(benchmark::State& state) {
  impl::ValueStore store;
  run_operator(state, "RegexTokenizer", text_rows(1024), 1024, {}, store);
}
BENCHMARK(BM_RegexTokenizer)->Unit(benchmark::kMicrosecond);

void BM_RegexReplace(benchmark::State& state) {
  impl::ValueStore store;
  // After C++ unescaping the pattern is (\w+) +(\w+): two words and the run of spaces between
  // them. The replacement swaps the words and writes one space, so "ab  cd" becomes "cd ab".
  run_operator(state, "RegexReplace", text_rows(1024), 1024,
               {{"pattern", string_attr("(\\w+) +(\\w+)")}, {"replacement", string_attr("$2 $1")}},
               store);
}
BENCHMARK(BM_RegexReplace)->Unit(benchmark::kMicrosecond);

void BM_NGram(benchmark::State& state) {
  impl::ValueStore store;
  // Sizes 1 to 3 over 20 tokens make 20 + 19 + 18 = 57 n-grams per row, nearly three times the
  // input's cells.
  run_operator(state, "NGram", token_matrix(1024), 1024,
               {{"n_min", int_attr(1)}, {"n_max", int_attr(3)}}, store);
}
BENCHMARK(BM_NGram)->Unit(benchmark::kMicrosecond);

void BM_Tokenizer(benchmark::State& state) {
  impl::ValueStore store;
  run_operator(state, "Tokenizer", text_rows(1024), 1024, {}, store);
}
BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMicrosecond);

void BM_StopWordsRemover(benchmark::State& state) {
  std::vector<std::string> stop;
  // 200 distinct words spread from w0 to w19303 (199 * 97). Tokens are drawn from 100,000 words,
  // so about 0.2 % of them are stop words and nearly all are kept.
  for (int k = 0; k < 200; ++k) stop.push_back(word(k * 97));
  impl::ValueStore store;
  store.values["stop"] = strings(1, 200, std::move(stop));
  run_operator(state, "StopWordsRemover", token_matrix(1024), 1024,
               {{"stop_words", tensor_attr("stop")}}, store);
}
BENCHMARK(BM_StopWordsRemover)->Unit(benchmark::kMicrosecond);

void BM_Lowercase(benchmark::State& state) {
  impl::ValueStore store;
  run_operator(state, "Lowercase", text_rows(1024), 1024, {}, store);
}
BENCHMARK(BM_Lowercase)->Unit(benchmark::kMicrosecond);

void BM_StringReplace(benchmark::State& state) {
  impl::ValueStore store;
  // Each match adds two bytes, so a row with n letters "a" grows from 200 to 200 + 2n bytes and
  // cannot be rewritten in its old length.
  run_operator(state, "StringReplace", text_rows(1024), 1024,
               {{"old", string_attr("a")}, {"new", string_attr("AAA")}}, store);
}
BENCHMARK(BM_StringReplace)->Unit(benchmark::kMicrosecond);

// Makes a node with one input and one output. Nodes are linked by value names alone, so a node's
// input must be the output name of an earlier node or a value already in the store.
std::unique_ptr<impl::GraphNode> text_node(const char* domain, const char* op, const char* in,
                                           const char* out,
                                           std::unordered_map<std::string, AttrVal> attrs) {
  auto node = std::make_unique<impl::OperatorNode>(domain, op, std::move(attrs));
  node->inputs = {in};
  node->outputs = {out};
  return node;
}

// Tokenizer, CountVectorizer over 50,000 words, TfIdfTransformer and the L2 Normalizer over
// rows of 20 words: arg 0 the four nodes one after another, arg 1 the one node they become.
void BM_TfIdfChain(benchmark::State& state) {
  // Has to precede the registry lookup below, whose result is dereferenced at once.
  impl::register_builtin_operators();
  const int rows = static_cast<int>(state.range(1));
  std::vector<std::string> words;
  std::vector<float> idf;
  for (int k = 0; k < kVocabularySize; ++k) {
    words.push_back(word(k));
    // Weights cycle through 13 steps from 1.0 to 4.0: word 12 gets 1 + 12 * 0.25 = 4.0 and word 13
    // starts again at 1.0. Weight k belongs to vocabulary entry k, so both lists are filled in the
    // same loop.
    idf.push_back(1.0f + static_cast<float>(k % 13) * 0.25f);
  }
  // The tables are the model's constants, the vocabulary's index made once as a load makes it.
  impl::ConstantMap constants;
  constants["vocabulary"] =
      std::make_shared<const Tensor>(strings(1, kVocabularySize, std::move(words)));
  constants["idf"] = std::make_shared<const Tensor>(Tensor::from_floats(1, kVocabularySize, idf));
  // The store is given the address of constants, which is declared earlier and therefore destroyed
  // later, so the pointer stays valid for the store's whole life.
  impl::ValueStore store(&constants);
  store.values["x"] = word_rows(rows);
  std::vector<std::unique_ptr<impl::GraphNode>> nodes;
  // The vector's order is the execution order. The values pass through x, tokens, counts, weighted
  // and y, each node reading what the one before it wrote.
  nodes.push_back(text_node("zyvo.text", "Tokenizer", "x", "tokens", {}));
  nodes.push_back(text_node("zyvo.text", "CountVectorizer", "tokens", "counts",
                            {{"vocabulary", tensor_attr("vocabulary")}}));
  // Taken while CountVectorizer is still the last node. The reference is to the heap object and
  // not to the vector's slot, so later push_backs do not disturb it; it is last used before
  // simplify_text_nodes may change the list.
  const auto& counter = static_cast<const impl::OperatorNode&>(*nodes.back());
  const impl::OperatorEntry* entry =
      impl::OperatorRegistry::instance().entry("zyvo.text", "CountVectorizer");
  // Stands in for both callbacks of PrepareContext: the generic parameter pack accepts whatever
  // follows the name, and a default Status is returned without any accounting.
  const auto no_charge = [](const std::string&, auto...) { return zyvo::rt::Status(); };
  (void)entry->prepare(
      impl::PrepareContext{counter.attrs, counter.inputs, constants, no_charge, no_charge});
  nodes.push_back(text_node("zyvo.text", "TfIdfTransformer", "counts", "weighted",
                            {{"idf", tensor_attr("idf")}}));
  nodes.push_back(text_node("zyvo.feature", "Normalizer", "weighted", "y", {}));
  // Runs after the chain is complete and edits nodes in place, so the timed loop below is the same
  // for both modes and executes whatever the vector then holds. The name "y" is the value that
  // loop reads at the end.
  if (state.range(0) == 1) impl::simplify_text_nodes(nodes, {"y"}, {});
  for (auto _ : state) {
    for (const auto& node : nodes) {
      // A failure ends the benchmark at the first bad node, before later nodes could read a value
      // that was not written.
      const zyvo::rt::Status s = node->execute(store, rows);
      if (!s.ok()) {
        state.SkipWithError(s.message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(store.values["y"]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}
// Pairs are mode, then rows, so the two modes run side by side at 16 and at 256 rows.
BENCHMARK(BM_TfIdfChain)
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({0, 256})
    ->Args({1, 256})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
