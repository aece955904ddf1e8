// REST inference through a real server for a Gaussian-mixture clustering model: it answers with
// the INT32 components and posteriors that the fitting library computed (tests/reference/tables/),
// and a request of the wrong width is refused with the model's message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/reference_tables.h"
#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace {

using zyvo_reference::read_reference_table;
using zyvo_reference::ReferenceTable;

TEST(ClusteringRestTest, MixtureAnswersWithTheLibrarysComponentsAndPosteriors) {
  const std::string model = "gaussian_mixture_full";
  ServerOptions options;
  options.config_json = R"({"rest_threads": 2})";
  options.models[model + ".zyvo"] = fixture_model("reference/" + model);
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  const ReferenceTable table = read_reference_table(model);
  const std::vector<size_t> x = table.block("x");
  const std::vector<size_t> p = table.block("p");
  const size_t label = table.block("label").at(0);
  const int rows = static_cast<int>(table.rows.size());
  const int components = static_cast<int>(p.size());
  std::vector<float> data;
  for (const auto& row : table.rows) {
    for (size_t j : x) data.push_back(static_cast<float>(row[j]));
  }
  const HttpResponse response = http_post(server->rest_port(), "/v2/models/" + model + "/infer",
                                          infer_body("x", rows, static_cast<int>(x.size()), data));
  ASSERT_EQ(response.status, 200) << response.body;
  const auto body = nlohmann::json::parse(response.body);
  ASSERT_EQ(body["outputs"].size(), 2u);
  const auto& labels = body["outputs"][0];
  const auto& scores = body["outputs"][1];
  EXPECT_EQ(labels["name"], "label");
  EXPECT_EQ(labels["datatype"], "INT32");
  EXPECT_EQ(scores["name"], "scores");
  EXPECT_EQ(scores["datatype"], "FP32");
  EXPECT_EQ(scores["shape"], nlohmann::json::array({rows, components}));
  for (int r = 0; r < rows; ++r) {
    EXPECT_EQ(labels["data"][r].get<double>(), table.rows[r][label]) << "row " << r;
    for (int k = 0; k < components; ++k) {
      const double want = table.rows[r][p[k]];
      EXPECT_NEAR(scores["data"][r * components + k].get<double>(), want, 2e-5)
          << "row " << r << " component " << k;
    }
  }
  const HttpResponse narrow = http_post(server->rest_port(), "/v2/models/" + model + "/infer",
                                        infer_body("x", 1, 2, {0, 0}));
  EXPECT_GE(narrow.status, 400);
  const std::string message = nlohmann::json::parse(narrow.body)["error"];
  EXPECT_NE(message.find("zyvo: clustering input has 2 features, model expects 3"),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace zyvo_e2e
