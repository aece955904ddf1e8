// Operator nodes as model text for tests that run every registered operator: the attributes each
// needs to do its work, and the tensor texts they are written with. Pure functions; used by the
// row-law and zero-width tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zyvo::rt::testing {

// A list of floats as model text, "[1.000000, -2.500000]".
inline std::string floats_text(const std::vector<float>& values) {
  std::string text;
  for (const float v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return "[" + text + "]";
}

// A FLOAT32 tensor of rows x cols holding `values`, as the body of a tensor message.
inline std::string tensor_text(int rows, int cols, const std::vector<float>& values) {
  return "type { dtype: FLOAT32 shape: [" + std::to_string(rows) + ", " + std::to_string(cols) +
         "] } float32_data { values: " + floats_text(values) + " }";
}

// A STRING tensor of one column, a row per value.
inline std::string strings_tensor_text(const std::vector<std::string>& values) {
  std::string list;
  for (const std::string& v : values) list += (list.empty() ? "\"" : ", \"") + v + "\"";
  return "type { dtype: STRING shape: [" + std::to_string(values.size()) +
         ", 1] } string_data { values: [" + list + "] }";
}

// An attribute `name` holding tensor_text(rows, cols, values).
inline std::string attr_tensor(const std::string& name, int rows, int cols,
                               const std::vector<float>& values) {
  return "attributes { name: \"" + name + "\" tensor { " + tensor_text(rows, cols, values) +
         " } }\n";
}

// Attributes operator `key` (domain/op) needs to do its work (tables, patterns, shapes), sized for
// two input columns; none for the others. Derive and Compute name the request inputs "r1" and
// "r2" and the constant "c11".
inline std::string operator_attributes(const std::string& key) {
  static const std::map<std::string, std::string> kAttributes = {
      {"zyvo.core/Gather", "attributes { name: \"indices\" ints { values: [1, 0] } }\n"},
      {"zyvo.core/TakeSlots", "attributes { name: \"indices\" ints { values: [0] } }\n"},
      {"zyvo.core/Reshape", "attributes { name: \"new_shape\" ints { values: [-1] } }\n"},
      {"zyvo.core/Split", "attributes { name: \"sections\" ints { values: [1, 1] } }\n"},
      {"zyvo.core/Clip",
       "attributes { name: \"min\" f32: -1 } attributes { name: \"max\" f32: 1 }\n"},
      {"zyvo.core/Derive",
       "attributes { name: \"expr\" expr { apply { function: \"zyvo.functions.add\" "
       "arguments { ref { value: \"r1\" } } arguments { ref { value: \"c11\" } } } } }\n"},
      {"zyvo.functions/Compute",
       "attributes { name: \"expr\" expr { apply { function: \"zyvo.functions.add\" "
       "arguments { ref { value: \"r2\" } } arguments { literal { double_value: 1 } } } } }\n"},
      {"zyvo.feature/StandardScaler",
       attr_tensor("mean", 1, 2, {1, -1}) + attr_tensor("scale", 1, 2, {2, 4})},
      {"zyvo.feature/Binarizer", "attributes { name: \"threshold\" f32: 0.5 }\n"},
      {"zyvo.feature/Bucketizer", attr_tensor("boundaries", 1, 3, {-1, 0, 1.5f})},
      {"zyvo.feature/Discretizer", attr_tensor("bin_left", 1, 2, {-10, 0}) +
                                       attr_tensor("bin_right", 1, 2, {0, 10}) +
                                       attr_tensor("bin_values", 1, 2, {7, 9})},
      {"zyvo.feature/NormContinuous",
       attr_tensor("orig_points", 1, 2, {-2, 2}) + attr_tensor("norm_points", 1, 2, {0, 1})},
      {"zyvo.feature/MapValues",
       attr_tensor("keys", 1, 3, {0, 1, 2}) + attr_tensor("values", 1, 3, {10, 11, 12})},
      {"zyvo.feature/LabelBinarizer", attr_tensor("classes", 1, 3, {0, 1, 3})},
      {"zyvo.feature/MultiLabelBinarizer", attr_tensor("classes", 1, 3, {0, 1, 3})},
      {"zyvo.feature/LabelEncoder", attr_tensor("labels", 1, 3, {0, 1, 2})},
      {"zyvo.feature/PCA",
       attr_tensor("components", 2, 2, {0.5f, 1, -1, 2}) + attr_tensor("mean", 1, 2, {1, 0})},
      {"zyvo.feature/KNNImputer", attr_tensor("train_features", 3, 2, {0, 1, 2, 3, -1, 5}) +
                                      "attributes { name: \"n_neighbors\" i: 1 }\n"},
      {"zyvo.ml/KNN", attr_tensor("train_features", 3, 2, {0, 1, 2, 3, -1, 5}) +
                          attr_tensor("train_targets", 3, 1, {0, 1, 1}) +
                          "attributes { name: \"n_neighbors\" i: 1 }\n"},
      {"zyvo.text/StringReplace",
       "attributes { name: \"pattern\" s: \"a\" } "
       "attributes { name: \"replacement\" s: \"AA\" }\n"},
      {"zyvo.text/RegexReplace",
       "attributes { name: \"pattern\" s: \"[aeiou]\" } "
       "attributes { name: \"replacement\" s: \"\" }\n"},
      {"zyvo.text/RegexTokenizer", "attributes { name: \"min_token_length\" i: 0 }\n"},
      {"zyvo.text/NGram",
       "attributes { name: \"n_min\" i: 1 } attributes { name: \"n_max\" i: 2 }\n"},
      {"zyvo.text/CountVectorizer", "attributes { name: \"vocabulary\" tensor { " +
                                        strings_tensor_text({"a", "red", "fox", "dog", "cat"}) +
                                        " } }\n"},
      {"zyvo.text/HashingVectorizer", "attributes { name: \"num_features\" i: 8 }\n"},
      {"zyvo.text/TfIdfTransformer", attr_tensor("idf", 1, 2, {1, 0.5f})},
      {"zyvo.text/Word2Vec", "attributes { name: \"vocabulary\" tensor { " +
                                 strings_tensor_text({"a", "red", "fox"}) + " } }\n" +
                                 attr_tensor("embeddings", 3, 2, {1, 0, 0, 1, 1, 1})},
  };
  const auto it = kAttributes.find(key);
  return it == kAttributes.end() ? std::string() : it->second;
}

// Text operators read strings (TfIdfTransformer reads counts).
inline bool operator_reads_text(const std::string& key) {
  return key.rfind("zyvo.text/", 0) == 0 && key != "zyvo.text/TfIdfTransformer";
}

}  // namespace zyvo::rt::testing
