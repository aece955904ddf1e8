// One prediction of a k-means of 1,000 centres over 8 features with its distances as an output,
// for whole-process timings (bench/README.md, "The allowance of wide models"):
//   kmeans_wide THREADS ROWS
// Prints "answered" and exits 0, or prints the refusal and exits 2.
#include <google/protobuf/text_format.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"

namespace {

// Builds a k-means model as protobuf text, parses and serializes it, loads those bytes and runs a
// single prediction on generated rows. Both the centres and the input come from modular
// arithmetic, so every run with the same arguments sees the same numbers.
constexpr int kCentres = 1000;
constexpr int kFeatures = 8;

std::string model_text() {
  std::string values;
  for (int k = 0; k < kCentres * kFeatures; ++k) {
    // Steps through multiples of 0.05 from -2.5 to 2.5: k = 1 gives 37 * 0.05 - 2.5 = -0.65. The
    // pattern repeats every 101 values, so centres 101 apart are identical.
    values += (k ? ", " : "") + std::to_string((k * 37 % 101) * 0.05 - 2.5);
  }
  // The shapes spell out 8 and 1000, so they must change together with kFeatures and kCentres.
  return "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 8] } }\n"
         "outputs { name: \"cluster\" type { dtype: INT32 shape: [-1, 1] } }\n"
         "outputs { name: \"distances\" type { dtype: FLOAT32 shape: [-1, 1000] } }\n"
         "nodes { name: \"kmeans\" inputs { name { value: \"x\" } }\n"
         "  outputs { name: \"cluster\" } outputs { name: \"distances\" }\n"
         "  clustering { prototype {\n"
         "    centers { tensor { type { dtype: FLOAT32 shape: [1000, 8] } float32_data { values: "
         "[" +
         values + "] } } }\n    distance_measure: EUCLIDEAN } } }\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kmeans_wide THREADS ROWS\n";
    return 1;
  }
  const int threads = std::atoi(argv[1]);
  const int rows = std::atoi(argv[2]);
  zyvo::ZYVOModel proto;
  if (!google::protobuf::TextFormat::ParseFromString(model_text(), &proto)) return 1;
  const std::string bytes = proto.SerializeAsString();
  zyvo::rt::LoadOptions options;
  options.n_threads = threads;
  auto model = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  // A load failure exits 1 on stderr; only a refused prediction exits 2.
  if (!model.ok()) {
    std::cerr << model.message() << "\n";
    return 1;
  }
  // Widening rows first keeps the product from overflowing int.
  std::vector<float> values(static_cast<size_t>(rows) * kFeatures);
  for (size_t k = 0; k < values.size(); ++k)
    values[k] = static_cast<float>((k * 53 % 97) * 0.05 - 2.4);
  zyvo::rt::TensorMap inputs;
  inputs["x"] = zyvo::rt::Tensor::from_floats(rows, kFeatures, std::move(values));
  const auto result = model.value()->predict(inputs, {});
  if (!result.ok()) {
    std::cout << result.message() << "\n";
    return 2;
  }
  std::cout << "answered\n";
  return 0;
}
