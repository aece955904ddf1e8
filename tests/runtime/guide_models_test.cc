// docs/model-files.md quotes whole model texts, each in a block fenced "```pbtxt". Each must
// encode as it stands (protobuf's text format, as `protoc --encode` reads it) and load with its
// verification cases, which hold the answers the guide states: a text that drifts from what the
// loader accepts or answers fails here.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "support/guide_text.h"

namespace guide_models_test {
namespace {

using ::zyvo::rt::testing::guide_text;

// The bodies of the blocks fenced "```pbtxt" ... "```", in order.
std::vector<std::string> model_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::istringstream lines(text);
  std::string* open = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (open == nullptr) {
      if (line == "```pbtxt") open = &blocks.emplace_back();
    } else if (line == "```") {
      open = nullptr;
    } else {
      *open += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "a pbtxt block is not closed";
  return blocks;
}

TEST(GuideModels, FindsFencedBlocksOnly) {
  const std::vector<std::string> blocks =
      model_blocks("```text\nnodes { ... }\n```\n```pbtxt\na: 1\n\nb: 2\n```\nx\n```pbtxt\n```\n");
  EXPECT_EQ(blocks, (std::vector<std::string>{"a: 1\n\nb: 2\n", ""}));
}

TEST(GuideModels, EveryQuotedModelEncodesAndLoadsWithItsStatedAnswers) {
  const std::vector<std::string> blocks = model_blocks(guide_text());
  ASSERT_FALSE(blocks.empty()) << "the guide quotes no whole model text";
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE("pbtxt block " + std::to_string(b));
    zyvo::ZYVOModel message;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(blocks[b], &message));
    // Its answers are stated as verification cases, so loading checks them.
    ASSERT_GT(message.verification().cases_size(), 0);
    std::string bytes;
    ASSERT_TRUE(message.SerializeToString(&bytes));
    zyvo::rt::LoadOptions options;
    options.run_verification = true;
    auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
    EXPECT_TRUE(loaded.ok()) << loaded.message();
  }
}

}  // namespace
}  // namespace guide_models_test
