// The example model files of tests/fixtures/schema: each one, as the build encoded it, parses
// to exactly the message its text form describes and carries the body kind it is named after.

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"

namespace schema_fixtures_test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fixture {
  const char* name;
  zyvo::Node::BodyCase body;
};

const std::vector<Fixture>& fixtures() {
  static const auto* list = new std::vector<Fixture>{
      {"composite", zyvo::Node::kComposite},
      {"tree", zyvo::Node::kTree},
      {"tree_ensemble", zyvo::Node::kTreeEnsemble},
      {"linear", zyvo::Node::kLinear},
      {"naive_bayes", zyvo::Node::kNaiveBayes},
      {"clustering", zyvo::Node::kClustering},
      {"svm", zyvo::Node::kSvm},
      {"neural_network", zyvo::Node::kNeuralNetwork},
      {"anomaly_detection", zyvo::Node::kAnomalyDetection},
      {"root_fields", zyvo::Node::BODY_NOT_SET},
  };
  return *list;
}

TEST(SchemaFixtures, EncodedFilesMatchTheirTextAndBodyKind) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string text =
        read_file(std::string(ZYVO_SOURCE_DIR) + "/tests/fixtures/schema/" + f.name + ".pbtxt");
    zyvo::ZYVOModel from_text;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &from_text));

    const std::string bytes =
        read_file(std::string(ZYVO_FIXTURE_DIR) + "/schema/" + f.name + ".zyvo");
    zyvo::ZYVOModel model;
    ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // Fixtures hold NaN inputs; a NaN element equals a NaN element here.
    google::protobuf::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    EXPECT_TRUE(differencer.Compare(model, from_text));

    ASSERT_GE(model.nodes_size(), 1);
    EXPECT_EQ(model.nodes(0).body_case(), f.body);
    EXPECT_GE(model.inputs_size(), 1);
    EXPECT_GE(model.outputs_size(), 1);
  }
}

// The loader reads every root field; one fixture sets them all so later tests can rely on it.
TEST(SchemaFixtures, RootFieldsFixtureSetsEveryRootField) {
  const std::string bytes = read_file(std::string(ZYVO_FIXTURE_DIR) + "/schema/root_fields.zyvo");
  zyvo::ZYVOModel model;
  ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  std::vector<const google::protobuf::FieldDescriptor*> set_fields;
  model.GetReflection()->ListFields(model, &set_fields);
  EXPECT_EQ(static_cast<int>(set_fields.size()), zyvo::ZYVOModel::descriptor()->field_count());
}

}  // namespace
}  // namespace schema_fixtures_test
