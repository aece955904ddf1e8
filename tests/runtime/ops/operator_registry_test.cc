/*
 * Checks how a registry builds its keys and replaces entries, and which names the built-in
 * registration provides in which domain. The key tests work on a registry of their own. The
 * built-in tests share the process-wide instance, so each calls the registration itself, and the
 * one that changes an entry restores it. A lookup is judged by whether it is null or, where the
 * function matters, by the message that calling it returns.
 */
#include "runtime/ops/operator_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/core_tensor_ops.h"

namespace zyvo::rt::impl {
namespace operator_registry_test {
namespace {

Status fails_with(const char* message) { return Status(ErrorCode::INVALID_ARGUMENT, message); }

// Builds an operator that does nothing but fail with the given message, so the message identifies
// the registration that a lookup found. The lambda keeps the pointer and not a copy of the text,
// so the text must live as long as the entry; the callers pass string literals.
OpFn returning(const char* message) {
  return
      [message](ValueStore&, int, const std::vector<std::string>&, const std::vector<std::string>&,
                const std::unordered_map<std::string, AttrVal>&) { return fails_with(message); };
}

// Dereferences fn without a check, so the lookup must have succeeded. The operator gets no names,
// no rows and no attributes, which suits only functions that ignore their arguments.
std::string call(const OpFn* fn) {
  ValueStore store;
  return (*fn)(store, 0, {}, {}, {}).message();
}

TEST(OperatorRegistry, KeysAreDomainSlashNameComparedExactly) {
  OperatorRegistry registry;
  registry.reg("zyvo.core", "Concat", {returning("concat")});
  ASSERT_NE(registry.find("zyvo.core", "Concat"), nullptr);
  EXPECT_EQ(call(registry.find("zyvo.core", "Concat")), "concat");
  struct Miss {
    const char* domain;
    const char* op;
  } misses[] = {{"zyvo.core", "concat"}, {"ZYVO.CORE", "Concat"}, {"zyvo.core/", "Concat"},
                {"zyvo.core", ""},       {"", "Concat"},          {"zyvo.core ", "Concat"}};
  // Each pair differs from the registered one in a single respect: letter case, an empty part, or
  // a trailing slash or space. The pair with the slash builds "zyvo.core//Concat", so this also
  // shows that a doubled slash is not folded into one.
  for (const Miss& m : misses)
    EXPECT_EQ(registry.find(m.domain, m.op), nullptr) << m.domain << "/" << m.op;
  // The key does not separate the parts: a slash moved from the end of the domain to the start
  // of the name builds the same key.
  registry.reg("d/", "x", {returning("slashed")});
  // Both spellings give "d//x": "d/" + "/" + "x" and "d" + "/" + "/x".
  ASSERT_NE(registry.find("d", "/x"), nullptr);
  EXPECT_EQ(call(registry.find("d", "/x")), "slashed");
}

TEST(OperatorRegistry, SecondRegistrationReplacesTheFunction) {
  OperatorRegistry registry;
  registry.reg("d", "Op", {returning("first")});
  registry.reg("d", "Op", {returning("second")});
  EXPECT_EQ(call(registry.find("d", "Op")), "second");
}

TEST(BuiltinOperators, RegisterOncePerProcessAlsoWhenCalledConcurrently) {
  std::vector<std::thread> loaders;
  for (int i = 0; i < 8; ++i) loaders.emplace_back([] { register_builtin_operators(); });
  // All threads are joined before the first lookup, so the checks below read a registry that no
  // loader is still filling.
  for (std::thread& t : loaders) t.join();

  const OperatorRegistry& registry = OperatorRegistry::instance();
  const char* const core_ops[] = {"Identity",      "Concat",       "Gather",  "TakeSlots",
                                  "Clip",          "Cast",         "Reshape", "Split",
                                  "SparseToDense", "DenseToSparse"};
  for (const char* op : core_ops) EXPECT_NE(registry.find("zyvo.core", op), nullptr) << op;
  EXPECT_NE(registry.find("zyvo.core", "Derive"), nullptr);
  EXPECT_NE(registry.find("zyvo.functions", "Compute"), nullptr);
  // Derive and Compute are each looked up in the other's domain too, which catches an operator
  // registered under the wrong domain or under both.
  EXPECT_EQ(registry.find("zyvo.core", "Compute"), nullptr);
  EXPECT_EQ(registry.find("zyvo.functions", "Derive"), nullptr);
  EXPECT_EQ(registry.find("zyvo.core", "identity"), nullptr);
  // The operators that combine several models' or branches' outputs.
  const char* const combining_ops[] = {"ArgMax",
                                       "SelectByPrimarySecondaryScore",
                                       "Select",
                                       "Sum",
                                       "Average",
                                       "Min",
                                       "Max",
                                       "Median",
                                       "WeightedSum",
                                       "WeightedAverage",
                                       "WeightedMedian",
                                       "MajorityVote",
                                       "WeightedMajorityVote",
                                       "SoftVote",
                                       "SAMMEVote"};
  for (const char* op : combining_ops) EXPECT_NE(registry.find("zyvo.core", op), nullptr) << op;
  EXPECT_EQ(registry.find("zyvo.core", "Softvote"), nullptr);
  EXPECT_EQ(registry.find("zyvo.feature", "SoftVote"), nullptr);
  EXPECT_EQ(registry.find("zyvo.feature", "Identity"), nullptr);

  // A later load registers nothing again: a function put in place after the first registration
  // survives it.
  const OperatorEntry identity = *registry.entry("zyvo.core", "Identity");
  // The entry was copied by value just above because this call replaces what the registry holds;
  // the copy is what the end of the test puts back.
  OperatorRegistry::instance().reg("zyvo.core", "Identity", {returning("marker")});
  register_builtin_operators();
  EXPECT_EQ(call(registry.find("zyvo.core", "Identity")), "marker");
  // Without this, later tests in the same process would find an Identity that fails with "marker",
  // and registering the built-ins again would not repair it.
  OperatorRegistry::instance().reg("zyvo.core", "Identity", identity);
}

TEST(BuiltinOperators, TextOperatorsAreRegisteredUnderTheTextDomain) {
  // Repeated here so that the test also passes when it is run alone; if the built-ins are already
  // in place, the call changes nothing.
  register_builtin_operators();
  const OperatorRegistry& registry = OperatorRegistry::instance();
  const char* const text_ops[] = {"Lowercase",
                                  "Trim",
                                  "NormalizeWhitespace",
                                  "StringReplace",
                                  "RegexReplace",
                                  "Tokenizer",
                                  "RegexTokenizer",
                                  "NGram",
                                  "StopWordsRemover",
                                  "CountVectorizer",
                                  "HashingVectorizer",
                                  "TfIdfTransformer",
                                  "Word2Vec"};
  for (const char* op : text_ops) {
    EXPECT_NE(registry.find("zyvo.text", op), nullptr) << op;
    // A text operator must not resolve under the feature domain as well, so a registration in both
    // places fails here.
    EXPECT_EQ(registry.find("zyvo.feature", op), nullptr) << op;
  }
  EXPECT_EQ(registry.find("zyvo.text", "lowercase"), nullptr);
  EXPECT_EQ(registry.find("zyvo.text", "Identity"), nullptr);
}

TEST(BuiltinOperators, DecompositionAndNeighbourRowsResolve) {
  register_builtin_operators();
  const OperatorRegistry& registry = OperatorRegistry::instance();
  const char* const feature_ops[] = {"KNNImputer",     "TruncatedSVD", "FastICA",
                                     "FactorAnalysis", "PCA",          "KernelPCA",
                                     "SparsePCA",      "NMF",          "LatentDirichletAllocation"};
  for (const char* op : feature_ops) {
    EXPECT_NE(registry.find("zyvo.feature", op), nullptr) << op;
    EXPECT_EQ(registry.find("zyvo.ml", op), nullptr) << op;
  }
  // KNN and KNNImputer live in different domains: the first resolves only under zyvo.ml here, the
  // second under zyvo.feature.
  EXPECT_NE(registry.find("zyvo.ml", "KNN"), nullptr);
  EXPECT_EQ(registry.find("zyvo.feature", "KNN"), nullptr);
  // Names have no short or lowercase aliases, so both of these lookups miss.
  EXPECT_EQ(registry.find("zyvo.feature", "LDA"), nullptr);
  EXPECT_EQ(registry.find("zyvo.feature", "pca"), nullptr);
}

}  // namespace
}  // namespace operator_registry_test
}  // namespace zyvo::rt::impl
