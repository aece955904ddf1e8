// REST inference through a real server for a linear model and a dense network: both answer with
// the labels and probabilities that the fitting library computed (tests/reference/tables/), and a
// request of another width than the model declares is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "runtime/reference_tables.h"
#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace linear_network_rest_test {
namespace {

using zyvo_reference::read_reference_table;
using zyvo_reference::ReferenceTable;

// Both models share one server. Each case sends all rows of its reference table as a single
// request, so the response is checked row by row against that table and then a second, too narrow
// request goes to the same model.
TEST(LinearNetworkRestTest, LinearModelAndNetworkAnswerWithTheLibrarysPredictions) {
  struct Case {
    const char* model;
    // Number of probability columns, which is also the stride from one row to the next in the flat
    // probability data.
    int classes;
  };
  const Case cases[] = {{"logistic_binary", 2}, {"mlp_multiclass_tanh", 3}};
  std::map<std::string, std::filesystem::path> models;
  for (const Case& c : cases) {
    // The key without its extension must stay equal to c.model, since the requests below address
    // the model by that name.
    models[std::string(c.model) + ".zyvo"] = fixture_model("reference/" + std::string(c.model));
  }
  auto server = start_server(R"({"rest_threads": 2})", std::move(models));
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const ReferenceTable table = read_reference_table(c.model);
    const std::vector<size_t> x = table.block("x");
    const int rows = static_cast<int>(table.rows.size());
    const std::vector<float> data = float_rows(table.rows, x);
    const HttpResponse response = post_infer(
        server->rest_port(), c.model, infer_body("x", rows, static_cast<int>(x.size()), data));
    ASSERT_EQ(response.status, 200) << response.body;
    const auto body = nlohmann::json::parse(response.body);
    ASSERT_EQ(body["outputs"].size(), 2u);
    const auto& labels = body["outputs"][0];
    const auto& probabilities = body["outputs"][1];
    EXPECT_EQ(labels["name"], "label");
    EXPECT_EQ(labels["datatype"], "INT64");
    EXPECT_EQ(probabilities["name"], "probability");
    EXPECT_EQ(probabilities["datatype"], "FP64");
    EXPECT_EQ(probabilities["shape"], nlohmann::json::array({rows, c.classes}));
    // A block is a list of column positions within a table row: p[k] is the column of class k.
    const std::vector<size_t> p = table.block("p");
    const size_t label = table.block("label").at(0);
    for (int r = 0; r < rows; ++r) {
      EXPECT_EQ(labels["data"][r].get<double>(), table.rows[r][label]) << "row " << r;
      for (int k = 0; k < c.classes; ++k) {
        // The data is flat and row by row: with 3 classes, row 2 and class 1 are read at 2 * 3 + 1
        // = 7. Labels must match exactly, while probabilities get a tolerance far tighter than
        // float precision, in keeping with the FP64 datatype.
        EXPECT_NEAR(probabilities["data"][r * c.classes + k].get<double>(), table.rows[r][p[k]],
                    1e-12)
            << "row " << r << " class " << k;
      }
    }
    // Two zeros fill the shape [1, 2] exactly, so the width is all that is wrong with this
    // request.
    const HttpResponse narrow =
        post_infer(server->rest_port(), c.model, infer_body("x", 1, 2, {0, 0}));
    // Refused before the prediction: the model declares its width.
    EXPECT_EQ(narrow.status, 400);
    EXPECT_EQ(error_message(narrow), "input 'x' has 2 columns; model '" + std::string(c.model) +
                                         "' declares " + std::to_string(x.size()));
  }
}

}  // namespace
}  // namespace linear_network_rest_test
}  // namespace zyvo_e2e
