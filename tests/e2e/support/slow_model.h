// A tree-ensemble regressor built in code for the tests that need a prediction that takes a
// while: many complete trees over one FLOAT32 input "x", summed into the FLOAT32 output "y".
#pragma once

#include <filesystem>
#include <vector>

namespace zyvo_e2e {

constexpr int kSlowModelFeatures = 8;
// Sizes that make one prediction of kSlowRows rows take 150 ms or more on one thread in a release
// build (more under the sanitizers): far beyond the short time-outs the tests configure. The rows,
// not the trees, carry the cost, so that the model stays small; twice kSlowRows still fit in one
// gRPC message (4 MiB).
constexpr int kSlowModelTrees = 1000;
constexpr int kSlowModelDepth = 6;
constexpr int kSlowRows = 50000;

// Writes the model file: zyvo::rt::testing::random_forest of `trees` trees of `depth` levels over
// kSlowModelFeatures columns, from a fixed seed.
void write_slow_model(const std::filesystem::path& path, int trees = kSlowModelTrees,
                      int depth = kSlowModelDepth);

// The slow model written to a temporary file that lives as long as this object.
class SlowModelFile {
 public:
  SlowModelFile();
  ~SlowModelFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Input values for `rows` rows of the slow model, spread over its thresholds.
std::vector<float> slow_input(int rows);

}  // namespace zyvo_e2e
