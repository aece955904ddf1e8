// docs/model-files.md lists every operator a model file can name, one table row each, the row
// opening with the operator's "domain/op" in backticks. The list must be the registry's exactly:
// an operator registered without a row, or a row for an operator that is not registered, fails.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_registry.h"
#include "support/guide_text.h"

namespace zyvo::rt::impl {
namespace operator_catalogue_test {
namespace {

// The operators the guide's catalogue rows name, each row "| `domain/op` | ...".
std::multiset<std::string> catalogue_entries(const std::string& text) {
  const std::string opening = "| `zyvo.";
  std::multiset<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(opening, 0) != 0) continue;
    const size_t end = line.find("` |", opening.size());
    if (end == std::string::npos) continue;
    const std::string name = line.substr(3, end - 3);
    if (name.find('/') != std::string::npos && name.find('`') == std::string::npos)
      names.insert(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += "\n  " + name;
  return out;
}

TEST(OperatorCatalogue, ListsEveryRegisteredOperatorOnceAndNoOther) {
  register_builtin_operators();
  const std::vector<std::string> registered = OperatorRegistry::instance().names();
  const std::multiset<std::string> listed = catalogue_entries(::zyvo::rt::testing::guide_text());

  std::vector<std::string> unlisted, unknown, repeated;
  for (const std::string& name : registered)
    if (listed.count(name) == 0) unlisted.push_back(name);
  const std::set<std::string> known(registered.begin(), registered.end());
  for (auto it = listed.begin(); it != listed.end(); it = listed.upper_bound(*it)) {
    if (known.count(*it) == 0) unknown.push_back(*it);
    if (listed.count(*it) > 1) repeated.push_back(*it);
  }
  EXPECT_TRUE(unlisted.empty()) << "registered operators without a catalogue row:"
                                << joined(unlisted);
  EXPECT_TRUE(unknown.empty()) << "catalogue rows naming no registered operator:"
                               << joined(unknown);
  EXPECT_TRUE(repeated.empty()) << "operators with more than one catalogue row:"
                                << joined(repeated);
}

TEST(OperatorCatalogue, ReadsRowsByTheirFirstCellOnly) {
  const std::multiset<std::string> names = catalogue_entries(
      "| `zyvo.core/Identity` | — | inputs | outputs |\n"
      "| `zyvo.text/Trim` | none | `zyvo.core/Concat` in a later cell | x |\n"
      "text naming `zyvo.core/Clip` outside a table\n"
      "|`zyvo.core/Cast`| squeezed cells are no row |\n");
  EXPECT_EQ(names, (std::multiset<std::string>{"zyvo.core/Identity", "zyvo.text/Trim"}));
}

}  // namespace
}  // namespace operator_catalogue_test
}  // namespace zyvo::rt::impl
