// An SVM model and a naive Bayes model served by a real server and asked over REST: their
// outputs with the element types the models publish, and a request of the wrong width.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace svm_naive_bayes_rest_test {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<ServerProcess> start_svm_and_bayes() {
  return start_server(R"({"rest_threads": 2})",
                      {{"svm.zyvo", fixture_model("schema/svm")},
                       {"bayes.zyvo", fixture_model("schema/naive_bayes")},
                       {"svc.zyvo", fixture_model("reference/svc_rbf_3class_double")}});
}

TEST(SvmNaiveBayesRestTest, ModelsAnswerInference) {
  auto server = start_svm_and_bayes();
  ASSERT_TRUE(server);
  const int port = server->rest_port();

  // The RBF decision value of the schema's SVM: exp(-|x - (1,1)|^2 / 2) - exp(-|x|^2 / 2).
  const HttpResponse svm = post_infer(port, "svm", infer_body("x", 2, 2, {0, 0, 1, 1}));
  ASSERT_EQ(svm.status, 200) << svm.body;
  const auto decision = output_named(nlohmann::json::parse(svm.body), "decision");
  EXPECT_EQ(decision["datatype"], "FP32");
  EXPECT_EQ(decision["shape"], nlohmann::json::parse("[2, 1]"));
  EXPECT_NEAR(decision["data"][0].get<double>(), std::exp(-1.0) - 1.0, 1e-6);
  EXPECT_NEAR(decision["data"][1].get<double>(), 1.0 - std::exp(-1.0), 1e-6);

  // Two unit Gaussians at (0,0) and (1,1): at (0,0) class 0 leads by one nat.
  const HttpResponse bayes = post_infer(port, "bayes", infer_body("x", 2, 2, {0, 0, 1.5, 1}));
  ASSERT_EQ(bayes.status, 200) << bayes.body;
  const auto body = nlohmann::json::parse(bayes.body);
  const auto label = output_named(body, "label");
  EXPECT_EQ(label["datatype"], "FP32");
  EXPECT_EQ(label["data"], nlohmann::json::parse("[0.0, 1.0]"));
  const auto probabilities = output_named(body, "probabilities");
  EXPECT_EQ(probabilities["shape"], nlohmann::json::parse("[2, 2]"));
  EXPECT_NEAR(probabilities["data"][0].get<double>(), 1 / (1 + std::exp(-1.0)), 1e-6);

  // A double three-class SVC: INT64 labels and FP64 class probabilities that sum to about 1.
  const HttpResponse svc = post_infer(port, "svc", infer_body("x", 1, 4, {1.5f, 1, -0.5f, 0.5f}));
  ASSERT_EQ(svc.status, 200) << svc.body;
  const auto classes = nlohmann::json::parse(svc.body);
  EXPECT_EQ(output_named(classes, "label")["datatype"], "INT64");
  const auto p = output_named(classes, "probabilities");
  EXPECT_EQ(p["datatype"], "FP64");
  ASSERT_EQ(p["data"].size(), 3u);
  EXPECT_NEAR(p["data"][0].get<double>() + p["data"][1].get<double>() + p["data"][2].get<double>(),
              1.0, 1e-6);
  EXPECT_EQ(output_named(classes, "label")["data"][0], 1);
}

TEST(SvmNaiveBayesRestTest, AnotherInputWidthIsRefused) {
  auto server = start_svm_and_bayes();
  ASSERT_TRUE(server);
  for (const std::string model : {"svm", "bayes"}) {
    const HttpResponse response =
        post_infer(server->rest_port(), model, infer_body("x", 1, 3, {0, 0, 0}));
    // Refused before the prediction: the model declares its width.
    EXPECT_EQ(response.status, 400) << model << ": " << response.body;
    EXPECT_EQ(error_message(response), "input 'x' has 3 columns; model '" + model + "' declares 2");
  }
}

}  // namespace
}  // namespace svm_naive_bayes_rest_test
}  // namespace zyvo_e2e
