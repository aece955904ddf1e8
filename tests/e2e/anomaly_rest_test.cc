// REST inference through a real server for an anomaly detector: the score, decision and label
// columns that the fitting library computed (tests/reference/tables/), and a request of another
// width than the detector declares refused.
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
namespace anomaly_rest_test {
namespace {

using zyvo_reference::read_reference_table;
using zyvo_reference::ReferenceTable;

TEST(AnomalyRestTest, EllipticEnvelopeAnswersWithTheLibrarysScores) {
  const std::string model = "anomaly_elliptic_envelope";
  auto server = start_server(R"({"rest_threads": 2})",
                             {{model + ".zyvo", fixture_model("reference/" + model)}});
  ASSERT_TRUE(server);
  const ReferenceTable table = read_reference_table(model);
  const std::vector<size_t> x = table.block("x");
  const int rows = static_cast<int>(table.rows.size());
  const std::vector<float> data = float_rows(table.rows, x);
  const HttpResponse response = post_infer(server->rest_port(), model,
                                           infer_body("x", rows, static_cast<int>(x.size()), data));
  ASSERT_EQ(response.status, 200) << response.body;
  const auto body = nlohmann::json::parse(response.body);
  ASSERT_EQ(body["outputs"].size(), 3u);
  struct Column {
    const char* output;
    const char* column;
    double tolerance;
  };
  const Column columns[] = {
      {"score", "score", 1e-11}, {"decision", "decision", 1e-11}, {"prediction", "label", 0.0}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& out = body["outputs"][i];
    EXPECT_EQ(out["name"], columns[i].output);
    EXPECT_EQ(out["datatype"], "FP64");
    EXPECT_EQ(out["shape"], nlohmann::json::array({rows, 1}));
    const size_t k = table.block(columns[i].column).at(0);
    for (int r = 0; r < rows; ++r) {
      EXPECT_NEAR(out["data"][r].get<double>(), table.rows[r][k], columns[i].tolerance)
          << columns[i].output << " row " << r;
    }
  }
  const HttpResponse narrow = post_infer(server->rest_port(), model, infer_body("x", 1, 2, {0, 0}));
  // Refused before the prediction: the model declares its width.
  EXPECT_EQ(narrow.status, 400);
  EXPECT_EQ(error_message(narrow), "input 'x' has 2 columns; model '" + model + "' declares 4");
}

}  // namespace
}  // namespace anomaly_rest_test
}  // namespace zyvo_e2e
