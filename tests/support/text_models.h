// A text model of a real vocabulary size and the short documents that feed it, for the tests of
// a request's working memory (in-process and against the server). Plain functions.
#pragma once

#include <string>
#include <vector>

namespace zyvo::rt::testing {

// Model text (protobuf text format) of input "text" [-1, 1] STRING and output "features"
// [-1, terms]: whitespace tokens counted against the words w0 ... w<terms - 1>, weighted by an
// idf and normalised per row.
inline std::string tfidf_model_text(int terms) {
  std::string words;
  std::string idf;
  for (int k = 0; k < terms; ++k) {
    words += (k ? ", \"w" : "\"w") + std::to_string(k) + "\"";
    idf += (k ? ", " : "") + std::to_string(1.0 + (k % 13) * 0.25);
  }
  const std::string width = std::to_string(terms);
  return R"(
inputs { name: "text" type { dtype: STRING shape: [-1, 1] } }
outputs { name: "features" type { dtype: FLOAT32 shape: [-1, )" +
         width + R"(] } role: TRANSFORMED_VALUE }
nodes { name: "split" domain: "zyvo.text" op: "Tokenizer"
        inputs { name { value: "text" } } outputs { name: "tokens" } }
nodes { name: "count" domain: "zyvo.text" op: "CountVectorizer"
        inputs { name { value: "tokens" } } outputs { name: "counts" }
        attributes { name: "vocabulary" tensor_ref { id: "words" } } }
nodes { name: "weigh" domain: "zyvo.text" op: "TfIdfTransformer"
        inputs { name { value: "counts" } } outputs { name: "weighted" }
        attributes { name: "idf" tensor_ref { id: "idf" } } }
nodes { name: "norm" domain: "zyvo.feature" op: "Normalizer"
        inputs { name { value: "weighted" } } outputs { name: "features" } }
tensor_entries { id: "words" dense { name: "words" type { dtype: STRING shape: [)" +
         width + R"(] } string_data { values: [)" + words + R"(] } } }
tensor_entries { id: "idf" dense { name: "idf" type { dtype: FLOAT32 shape: [)" +
         width + R"(] } float32_data { values: [)" + idf + R"(] } } }
)";
}

// `rows` documents of two words each out of w0 ... w<words - 1>.
inline std::vector<std::string> short_documents(int rows, int words) {
  std::vector<std::string> docs(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    docs[r] = "w" + std::to_string(r % words) + " w" + std::to_string((r * 7) % words);
  }
  return docs;
}

}  // namespace zyvo::rt::testing
