// Test helper: schema messages written in protobuf text format, so a test shows the model data
// it feeds the loader. Fails the test (and returns an empty message) on a typo.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "google/protobuf/text_format.h"
#include "proto/zyvo.pb.h"

template <typename Message>
Message parse_text(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}
