// Every model fixture the build encoded under ${ZYVO_FIXTURE_DIR}, for the tests and fuzz targets
// that run each one. No test framework here: the fuzz targets include it too.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zyvo::rt::testing {

// Every encoded fixture as "<area>/<name>" (its file is ${ZYVO_FIXTURE_DIR}/<area>/<name>.zyvo),
// in name order.
inline std::vector<std::string> every_fixture() {
  namespace fs = std::filesystem;
  const fs::path root(ZYVO_FIXTURE_DIR);
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".zyvo") continue;
    names.push_back(fs::relative(entry.path(), root).replace_extension().generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zyvo::rt::testing
