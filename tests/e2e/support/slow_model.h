// A tree-ensemble regressor built in code for the tests that need a prediction that takes a
// while: many complete trees over one FLOAT32 input "x", summed into the FLOAT32 output "y".
#pragma once

#include <filesystem>
#include <vector>

namespace zyvo_e2e {

constexpr int kSlowModelFeatures = 8;
// Sizes that make one prediction of kSlowRows rows take a few hundred milliseconds in a release
// build (more under the sanitizers): far beyond the short time-outs the tests configure. The trees
// mix two comparisons, so that the cost stays that of the general walks, whatever the batch walks
// for one comparison gain.
constexpr int kSlowModelTrees = 1000;
constexpr int kSlowModelDepth = 6;
constexpr int kSlowRows = 20000;

// Writes the model file: zyvo::rt::testing::random_forest of `trees` trees of `depth` levels over
// kSlowModelFeatures columns, mixed comparisons, from a fixed seed.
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
