// The ways a model can answer one request, for the row-law tests: models from text over the
// request inputs and constants every case may read, requests of several sizes with values of
// their own, and the comparison of a request's answer alone on one thread with its answers in row
// blocks on pools and merged by the batcher with other requests.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "server/serving/batcher.h"
#include "support/fixture_models.h"
#include "support/operator_samples.h"
#include "support/same_answer.h"

namespace zyvo_server::answer_ways {

using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::testing::expect_same_answer;
using zyvo::rt::testing::strings_tensor_text;
using zyvo::rt::testing::tensor_text;
using Result = zyvo::rt::StatusOr<TensorMap>;

// ---- Models from text --------------------------------------------------------------------------

inline std::shared_ptr<Model> load_text(const std::string& text, int threads, int block_rows = 0) {
  zyvo::ZYVOModel proto;
  if (!google::protobuf::TextFormat::ParseFromString(text, &proto)) {
    ADD_FAILURE() << "not a model text:\n" << text;
    return nullptr;
  }
  return zyvo::rt::testing::load_without_cases(proto.SerializeAsString(), threads, block_rows);
}

inline std::string constant(const std::string& name, const std::string& tensor) {
  return "tensor_entries { id: \"" + name + "\" dense { name: \"" + name + "\" " + tensor +
         " } }\n";
}

// The constants every case may read: numbers of 1 x 1, 1 x 2, 2 x 2 and 8 x 2, text of 2 and 8
// rows.
inline std::string shared_constants() {
  std::vector<float> eight;
  for (int k = 0; k < 16; ++k) eight.push_back(static_cast<float>(k % 5) - 1.5f);
  return constant("c11", tensor_text(1, 1, {2})) + constant("c12", tensor_text(1, 2, {2, -1})) +
         constant("c22", tensor_text(2, 2, {1, 0.5f, -3, 4})) +
         constant("c82", tensor_text(8, 2, eight)) +
         constant("t2", strings_tensor_text({"red fox", "a b"})) +
         constant("t8", strings_tensor_text({"a", "b c", "d", "e f g", "h", "", "i j", "k"}));
}

inline std::string node_text(const std::string& name, const std::string& domain,
                             const std::string& op, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs,
                             const std::string& attributes) {
  std::string text = "name: \"" + name + "\" domain: \"" + domain + "\" op: \"" + op + "\"\n";
  for (const std::string& input : inputs) text += "inputs { name { value: \"" + input + "\" } }\n";
  for (const std::string& output : outputs) text += "outputs { name: \"" + output + "\" }\n";
  return text + attributes;
}

inline std::string nodes_entry(const std::string& body) { return "nodes {\n" + body + "}\n"; }

// A composite node running `inner` (node texts) from `inputs` to `outputs`, names kept.
inline std::string composite_text(const std::string& name, const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs,
                                  const std::string& inner) {
  std::string text = "name: \"" + name + "\"\n";
  for (const std::string& input : inputs) text += "inputs { name { value: \"" + input + "\" } }\n";
  for (const std::string& output : outputs) text += "outputs { name: \"" + output + "\" }\n";
  return text + "composite {\n" + inner + "}\n";
}

inline constexpr char kRequestInputs[] =
    "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 2] } }\n"
    "inputs { name: \"s\" type { dtype: STRING shape: [-1, 1] } }\n"
    "inputs { name: \"r1\" type { dtype: FLOAT32 shape: [-1, 1] } }\n"
    "inputs { name: \"r2\" type { dtype: FLOAT32 shape: [-1, 1] } }\n"
    "inputs { name: \"r3\" type { dtype: FLOAT32 shape: [-1, 1] } }\n";

// ---- Requests -------------------------------------------------------------------------------

// `rows` rows of every request input; `seed` makes each request's values its own.
inline TensorMap request(int rows, int seed) {
  static const char* kTexts[] = {"red fox", "a", "the cat sat", "", "b c", "Dog dog", "x y z"};
  std::vector<float> x;
  std::vector<std::string> s;
  std::vector<float> r1, r2, r3;
  for (int r = 0; r < rows; ++r) {
    const int v = (r * 7 + seed * 13) % 11;
    x.push_back(static_cast<float>(v % 4));
    x.push_back(static_cast<float>(v) * 0.5f - 2.0f);
    s.push_back(kTexts[(r + seed) % std::size(kTexts)]);
    r1.push_back(static_cast<float>((v + 1) % 4));
    r2.push_back(static_cast<float>(seed) + 0.25f * static_cast<float>(r));
    r3.push_back(static_cast<float>((r + seed) % 3));
  }
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(rows, 2, std::move(x));
  inputs["s"] = Tensor::from_strings(rows, 1, std::move(s));
  inputs["r1"] = Tensor::from_floats(rows, 1, std::move(r1));
  inputs["r2"] = Tensor::from_floats(rows, 1, std::move(r2));
  inputs["r3"] = Tensor::from_floats(rows, 1, std::move(r3));
  return inputs;
}

// Each request is also split: the pools run blocks of 8 and 2 rows, the rows of the constants the
// cases read, so a constant taken for a block's own rows shows.
inline constexpr int kRequestRows[] = {8, 24, 5, 2, 1, 1};
// Requests merged by the batcher, by index into kRequestRows: 8 and 2 rows in all, and 32.
inline const std::vector<std::vector<size_t>> kMerges = {{2, 3, 4}, {4, 5}, {0, 1}};

// A model loaded on `threads` threads that runs its requests in blocks of `block_rows` rows.
struct BlockedWay {
  int threads;
  int block_rows;
};

// The pools run in blocks of the constants' rows (8, and 2), one request in several blocks.
inline const std::vector<BlockedWay> kPoolWays = {{3, 8}, {4, 2}};

// Compares every way a model can answer: each request alone on one thread against the same
// request in the blocks of each of `ways`, and against its answer merged by the batcher with the
// others (on one thread and on the last way). Returns whether the model answered any request (a
// model refused at load, or failing every request alike, has nothing more to compare).
inline bool expect_one_answer(const std::string& what, const std::string& text,
                              const std::vector<BlockedWay>& ways = kPoolWays) {
  using namespace std::chrono_literals;
  const std::shared_ptr<Model> serial = load_text(text, 1);
  if (!serial) return false;
  std::vector<std::shared_ptr<Model>> blocked;
  for (const BlockedWay& way : ways) {
    blocked.push_back(load_text(text, way.threads, way.block_rows));
    if (!blocked.back()) {
      ADD_FAILURE() << what << ": loads on one thread only";
      return false;
    }
  }
  std::vector<TensorMap> requests;
  std::vector<Result> alone;
  for (size_t k = 0; k < std::size(kRequestRows); ++k) {
    requests.push_back(request(kRequestRows[k], static_cast<int>(k) + 1));
    alone.push_back(serial->predict(requests.back(), {}));
    const std::string rows = std::to_string(kRequestRows[k]) + " rows";
    for (size_t w = 0; w < ways.size(); ++w) {
      const std::string way = std::to_string(ways[w].threads) + " thread(s), blocks of " +
                              std::to_string(ways[w].block_rows);
      expect_same_answer({what, "alone, " + rows, way}, alone.back(),
                         blocked[w]->predict(requests.back(), {}), 0);
    }
  }
  for (const auto& model : {serial, blocked.back()}) {
    const std::string threads =
        model == serial ? "1 thread" : std::to_string(ways.back().threads) + " threads";
    for (const std::vector<size_t>& group : kMerges) {
      Batcher batcher(model, "row_laws", static_cast<int>(group.size()), 10000ms);
      std::vector<std::future<Result>> merged;
      for (const size_t k : group) merged.push_back(batcher.submit(requests[k], {}));
      for (size_t j = 0; j < group.size(); ++j) {
        const size_t k = group[j];
        const std::string rows = std::to_string(kRequestRows[k]) + " rows";
        expect_same_answer({what, "alone, " + rows, "merged (" + threads + ")"}, alone[k],
                           merged[j].get(), 0);
      }
    }
  }
  return std::any_of(alone.begin(), alone.end(), [](const Result& r) { return r.ok(); });
}

}  // namespace zyvo_server::answer_ways
