// The text of the model author's guide, docs/model-files.md, for the tests that hold its model
// texts, catalogue and function lists to the runtime. Header-only; reads the file on each call.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zyvo::rt::testing {

inline constexpr const char* kGuidePath = ZYVO_SOURCE_DIR "/docs/model-files.md";

// The guide's whole text; empty, with a test failure, when it cannot be read.
inline std::string guide_text() {
  std::ifstream file(kGuidePath);
  EXPECT_TRUE(file) << "cannot open " << kGuidePath;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace zyvo::rt::testing
