// REST inference through a real server for a Gaussian-mixture clustering model: it answers with
// the INT32 components and posteriors that the fitting library computed (tests/reference/tables/),
// and a request of another width than the model declares is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/reference_tables.h"
#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace clustering_rest_test {
namespace {

using zyvo_reference::read_reference_table;
using zyvo_reference::ReferenceTable;

TEST(ClusteringRestTest, MixtureAnswersWithTheLibrarysComponentsAndPosteriors) {
  const std::string model = "gaussian_mixture_full";
  auto server = start_server(R"({"rest_threads": 2})",
                             {{model + ".zyvo", fixture_model("reference/" + model)}});
  ASSERT_TRUE(server);
  const ReferenceTable table = read_reference_table(model);
  const std::vector<size_t> x = table.block("x");
  const std::vector<size_t> p = table.block("p");
  const size_t label = table.block("label").at(0);
  const int rows = static_cast<int>(table.rows.size());
  const int components = static_cast<int>(p.size());
  const std::vector<float> data = float_rows(table.rows, x);
  const HttpResponse response = post_infer(server->rest_port(), model,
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
  const HttpResponse narrow = post_infer(server->rest_port(), model, infer_body("x", 1, 2, {0, 0}));
  // Refused before the prediction: the model declares its width.
  EXPECT_EQ(narrow.status, 400);
  EXPECT_EQ(error_message(narrow), "input 'x' has 2 columns; model '" + model + "' declares 3");
}

}  // namespace
}  // namespace clustering_rest_test
}  // namespace zyvo_e2e
