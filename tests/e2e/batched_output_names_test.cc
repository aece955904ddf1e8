// Requests merged into one prediction by a real server, each naming its own outputs: every
// request is answered with the outputs it named, exactly as the same request alone, over REST and
// gRPC, for every pair of output filters of the test's three-output model and of every example
// and recipe model.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace batched_output_names_test {
namespace {

namespace fs = std::filesystem;
using Filter = std::vector<std::string>;  // the outputs a request names; empty: none named

// Each model is served twice: under its name with a batcher that merges two requests (gathering
// until both are queued, well within the window), and as "<name>_alone" without one.
std::string server_config(const std::vector<std::string>& names) {
  nlohmann::json alone = nlohmann::json::object();
  for (const std::string& name : names) alone[name + "_alone"] = {{"max_batch_size", 1}};
  nlohmann::json config = {{"rest_threads", 4},         {"grpc_threads", 4},
                           {"batching_enabled", true},  {"max_batch_size", 2},
                           {"batch_timeout_ms", 10000}, {"inference_timeout_ms", 60000},
                           {"model_configs", alone}};
  return config.dump();
}

// No filter, each output alone, and all of them in the declared order and reversed.
std::vector<Filter> filters_of(const std::vector<std::string>& outputs) {
  std::vector<Filter> filters = {{}};
  for (const std::string& name : outputs) filters.push_back({name});
  if (outputs.size() >= 2) {
    filters.push_back(outputs);
    filters.emplace_back(outputs.rbegin(), outputs.rend());
  }
  return filters;
}

// Every unordered pair of filters, a filter with itself included.
std::vector<std::pair<Filter, Filter>> pairs_of(const std::vector<Filter>& filters) {
  std::vector<std::pair<Filter, Filter>> pairs;
  for (size_t i = 0; i < filters.size(); ++i) {
    for (size_t j = i; j < filters.size(); ++j) pairs.emplace_back(filters[i], filters[j]);
  }
  return pairs;
}

std::string describe(const Filter& filter) {
  if (filter.empty()) return "(none named)";
  std::string text;
  for (const std::string& name : filter) text += (text.empty() ? "" : ",") + name;
  return text;
}

// A served model, as shipped (its verification and warm-up cases kept: they change none of its
// row laws), its declared inputs and outputs.
struct ServedInput {
  std::string name;
  int cols;
  bool text;  // STRING, else FLOAT32
};
struct ServedModel {
  std::string name;
  fs::path file;
  std::vector<ServedInput> inputs;  // of shape [-1, cols]
  std::vector<std::string> outputs;
};

ServedModel served_model(const std::string& name, const fs::path& source) {
  zyvo::ZYVOModel model;
  std::ifstream in(source, std::ios::binary);
  EXPECT_TRUE(model.ParseFromIstream(&in)) << source;
  ServedModel served{name, source, {}, {}};
  for (const auto& input : model.inputs()) {
    const bool text = input.type().dtype() == zyvo::STRING;
    EXPECT_TRUE(text || input.type().dtype() == zyvo::FLOAT32) << name << " input " << input.name();
    EXPECT_EQ(input.type().shape_size(), 2) << name << " input " << input.name();
    const int cols = input.type().shape_size() == 2 ? static_cast<int>(input.type().shape(1)) : 1;
    served.inputs.push_back({input.name(), cols, text});
  }
  for (const auto& output : model.outputs()) served.outputs.push_back(output.name());
  return served;
}

// Rows of distinct, plausible measurements: request `which` (0 or 1) has 3 or 2 rows.
std::vector<float> input_values(int which, int rows, int cols) {
  std::vector<float> values;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      values.push_back(0.25f + 0.37f * static_cast<float>((which * 5 + r * 7 + c * 3) % 13));
    }
  }
  return values;
}

int rows_of(int which) { return which == 0 ? 3 : 2; }

// Short documents of words the text models know and words they do not.
std::vector<std::string> input_texts(int which, int rows, int cols) {
  static const char* const kWords[] = {"rain", "the", "goal", "wind", "match", "zebra", "storm"};
  std::vector<std::string> texts;
  for (int k = 0; k < rows * cols; ++k) {
    texts.push_back(std::string(kWords[(which * 3 + k * 2) % 7]) + " " + kWords[(k + 5) % 7]);
  }
  return texts;
}

std::string rest_body(const ServedModel& model, int which, const Filter& filter) {
  nlohmann::json body;
  for (const ServedInput& input : model.inputs) {
    const int rows = rows_of(which);
    body["inputs"].push_back(
        {{"name", input.name},
         {"datatype", input.text ? "BYTES" : "FP32"},
         {"shape", {rows, input.cols}},
         {"data", input.text ? nlohmann::json(input_texts(which, rows, input.cols))
                             : nlohmann::json(input_values(which, rows, input.cols))}});
  }
  for (const std::string& name : filter) body["outputs"].push_back({{"name", name}});
  return body.dump();
}

// The merges of `model` so far: flushes of two requests, and flushes of one.
std::pair<double, double> flushes(int port, const std::string& model) {
  const std::string text = metrics_text(port);
  const double count = metric(text, "zyvo_batch_size_count{model=\"" + model + "\"}");
  const double single = metric(text, "zyvo_batch_size_bucket{model=\"" + model + "\",le=\"1\"}");
  return {count - single, single};
}

// Every pair of filters of `model` over REST, each pair merged: each answer is the one its
// request gets alone, and the pair was predicted as one merged call.
void check_rest_pairs(int port, const ServedModel& model) {
  SCOPED_TRACE(model.name);
  const auto pairs = pairs_of(filters_of(model.outputs));
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(describe(first) + " with " + describe(second));
    const std::array<std::string, 2> bodies = {rest_body(model, 0, first),
                                               rest_body(model, 1, second)};
    std::array<HttpResponse, 2> alone, merged;
    for (size_t i = 0; i < 2; ++i) alone[i] = post_infer(port, model.name + "_alone", bodies[i]);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < 2; ++i) {
      clients.emplace_back([&, i] { merged[i] = post_infer(port, model.name, bodies[i]); });
    }
    for (std::thread& client : clients) client.join();
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(alone[i].status, 200) << alone[i].body;
      ASSERT_EQ(merged[i].status, 200) << merged[i].body;
      nlohmann::json expected = nlohmann::json::parse(alone[i].body);
      expected["model_name"] = model.name;
      EXPECT_EQ(nlohmann::json::parse(merged[i].body), expected) << "request " << i;
    }
  }
  const auto [merges, singles] = flushes(port, model.name);
  EXPECT_EQ(merges, static_cast<double>(pairs.size()));
  EXPECT_EQ(singles, 0);
}

std::unique_ptr<ServerProcess> serve(const std::vector<ServedModel>& models) {
  std::vector<std::string> names;
  std::map<std::string, fs::path> files;
  for (const ServedModel& model : models) {
    names.push_back(model.name);
    files[model.name + ".zyvo"] = model.file;
    files[model.name + "_alone.zyvo"] = model.file;
  }
  return start_server(server_config(names), files);
}

TEST(BatchedOutputNamesTest, EachMergedRequestGetsTheOutputsItNamedOverRest) {
  const ServedModel model = served_model("three_outputs", fixture_model("e2e/three_outputs"));
  ASSERT_EQ(model.outputs, (std::vector<std::string>{"label", "probabilities", "decision"}));
  auto server = serve({model});
  ASSERT_TRUE(server);
  check_rest_pairs(server->rest_port(), model);

  // The measured fault: one client names only "label", another only "decision". Each gets its
  // one output, so that outputs[0] is the one it named.
  const std::array<std::string, 2> bodies = {rest_body(model, 0, {"label"}),
                                             rest_body(model, 1, {"decision"})};
  std::array<HttpResponse, 2> merged;
  std::vector<std::thread> clients;
  for (size_t i = 0; i < 2; ++i) {
    clients.emplace_back(
        [&, i] { merged[i] = post_infer(server->rest_port(), model.name, bodies[i]); });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(output_names(merged[0].body), (std::vector<std::string>{"label"}));
  EXPECT_EQ(output_names(merged[1].body), (std::vector<std::string>{"decision"}));
}

TEST(BatchedOutputNamesTest, EachMergedRequestGetsTheOutputsItNamedOverGrpc) {
  const ServedModel model = served_model("three_outputs", fixture_model("e2e/three_outputs"));
  auto server = serve({model});
  ASSERT_TRUE(server);
  auto stub = grpc_stub(server->grpc_port());
  auto request = [&](const std::string& name, int which, const Filter& filter) {
    inference::ModelInferRequest r =
        fp32_request(name, "", "x", rows_of(which), 2, input_values(which, rows_of(which), 2));
    for (const std::string& output : filter) r.add_outputs()->set_name(output);
    return r;
  };
  auto infer = [&](const inference::ModelInferRequest& r, inference::ModelInferResponse* out) {
    grpc::ClientContext context;
    return stub->ModelInfer(&context, r, out);
  };
  const auto pairs = pairs_of(filters_of(model.outputs));
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(describe(first) + " with " + describe(second));
    const std::array<Filter, 2> filters = {first, second};
    std::array<inference::ModelInferResponse, 2> alone, merged;
    std::array<grpc::Status, 2> merged_status;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(infer(request(model.name + "_alone", i, filters[i]), &alone[i]).ok());
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
      clients.emplace_back(
          [&, i] { merged_status[i] = infer(request(model.name, i, filters[i]), &merged[i]); });
    }
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(merged_status[i].ok()) << merged_status[i].error_message();
      alone[i].set_model_name(model.name);
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(merged[i], alone[i]))
          << "request " << i << ": " << merged[i].DebugString()
          << " alone: " << alone[i].DebugString();
    }
  }
  const auto [merges, singles] = flushes(server->rest_port(), model.name);
  EXPECT_EQ(merges, static_cast<double>(pairs.size()));
  EXPECT_EQ(singles, 0);
}

TEST(BatchedOutputNamesTest, EveryExampleAndRecipeModelAnswersEachFilterAsAlone) {
  std::vector<ServedModel> models;
  for (const fs::path& root : {fs::path(ZYVO_BINARY_DIR) / "e2e" / "example_models",
                               fs::path(ZYVO_BINARY_DIR) / "recipes"}) {
    ASSERT_TRUE(fs::is_directory(root)) << root;
    for (const auto& entry : fs::directory_iterator(root)) {
      const fs::path file = entry.path() / "1" / "model.zyvo";
      if (!fs::exists(file)) continue;
      models.push_back(served_model(entry.path().filename().string(), file));
    }
  }
  ASSERT_FALSE(models.empty());
  auto server = serve(models);
  ASSERT_TRUE(server);
  for (const ServedModel& model : models) check_rest_pairs(server->rest_port(), model);
}

}  // namespace
}  // namespace batched_output_names_test
}  // namespace zyvo_e2e
