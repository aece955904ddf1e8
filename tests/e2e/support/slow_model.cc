/*
 * Generates the slow model as a file and the input rows to feed it; SlowModelFile ties the file's
 * life to an object.
 */
#include "support/slow_model.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "proto/zyvo.pb.h"
#include "support/random_forest.h"

namespace zyvo_e2e {

void write_slow_model(const std::filesystem::path& path, int trees, int depth) {
  const zyvo::ZYVOModel model =
      zyvo::rt::testing::random_forest(trees, depth, kSlowModelFeatures, 20240611, true);
  std::ofstream out(path, std::ios::binary);
  model.SerializeToOstream(&out);
}

// The process id in the name keeps test processes running in parallel apart.
SlowModelFile::SlowModelFile()
    : path_(std::filesystem::temp_directory_path() /
            ("zyvo-e2e-slow-" + std::to_string(::getpid()) + ".zyvo")) {
  write_slow_model(path_);
}

SlowModelFile::~SlowModelFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<float> slow_input(int rows) {
  std::vector<float> values(static_cast<size_t>(rows) * kSlowModelFeatures);
  // Cycles through 17 values from -1 to 1 in steps of 0.125: i = 0 gives -1, 8 gives 0, 16 gives
  // 1. As 17 and the 8 columns share no factor, each column meets all 17 values within 17 rows.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 17) / 8.0f - 1.0f;
  return values;
}

}  // namespace zyvo_e2e
