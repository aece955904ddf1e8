// docs/model-files.md lists every function name an expression can apply, in three tables under
// the headings "Built-in functions", "Special forms" and "String functions": each row opens with
// its names in backticks and gives the number of arguments. The lists must be the runtime's: a
// name the runtime resolves without a row, a row naming what it does not resolve, or an argument
// count other than the one the runtime takes fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/expr/function_table.h"
#include "runtime/expr/special_forms.h"
#include "support/guide_text.h"

namespace zyvo::rt::impl {
namespace function_catalogue_test {
namespace {

using ::zyvo::rt::testing::guide_text;

// Each name of a table's first cell with the text of its second cell.
using Rows = std::multimap<std::string, std::string>;

// The rows of the table under the heading "#### <heading>", up to the next heading.
Rows table_under(const std::string& text, const std::string& heading) {
  Rows rows;
  std::istringstream lines(text);
  bool inside = false;
  int row = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#", 0) == 0) {
      inside = line == "#### " + heading;
      row = 0;
      continue;
    }
    if (!inside || line.rfind("| ", 0) != 0) continue;  // the header's rule is "|---|..."
    if (row++ == 0) continue;                           // the header
    const size_t first_end = line.find(" | ", 2);
    if (first_end == std::string::npos) continue;
    const size_t second_end = line.find(" | ", first_end + 3);
    const std::string names = line.substr(2, first_end - 2);
    const std::string arguments = line.substr(first_end + 3, second_end - first_end - 3);
    for (size_t open = names.find('`'); open != std::string::npos;
         open = names.find('`', names.find('`', open + 1) + 1)) {
      const size_t close = names.find('`', open + 1);
      if (close == std::string::npos) break;
      rows.emplace(names.substr(open + 1, close - open - 1), arguments);
    }
  }
  return rows;
}

// The names of `listed` against `known`: each known once, nothing else.
void expect_same_names(const Rows& listed, const std::set<std::string>& known,
                       const std::string& table) {
  for (const std::string& name : known)
    EXPECT_EQ(listed.count(name), 1u) << table << ": '" << name << "' listed that often";
  for (const auto& [name, arguments] : listed)
    EXPECT_EQ(known.count(name), 1u) << table << ": '" << name << "' is no such name";
}

// Whether the documented argument rule ("3", "1 or more", "any number") takes k arguments.
bool rule_takes(const std::string& rule, size_t k) {
  if (rule == "any number") return true;
  const std::string or_more = " or more";
  if (rule.size() > or_more.size() && rule.ends_with(or_more))
    return k >= std::stoul(rule.substr(0, rule.size() - or_more.size()));
  return k == std::stoul(rule);
}

TEST(FunctionCatalogue, BuiltInsAreTheTablesNamesWithTheirArguments) {
  const Rows listed = table_under(guide_text(), "Built-in functions");
  std::set<std::string> known;
  for (const BuiltinFunction& b : builtin_functions()) {
    known.emplace(b.name);
    const auto row = listed.find(std::string(b.name));
    if (row != listed.end()) {
      EXPECT_EQ(row->second, std::to_string(b.arity)) << b.name;
    }
  }
  expect_same_names(listed, known, "Built-in functions");
}

TEST(FunctionCatalogue, SpecialFormsAreTheRuntimesWithTheirArgumentRules) {
  const Rows listed = table_under(guide_text(), "Special forms");
  std::set<std::string> known;
  for (std::string_view name : special_form_names()) {
    known.emplace(name);
    const auto row = listed.find(std::string(name));
    if (row == listed.end()) continue;
    for (size_t k = 0; k <= 5; ++k) {
      EXPECT_EQ(rule_takes(row->second, k), accepts_special_form(name, k))
          << name << " with " << k << " arguments";
    }
  }
  expect_same_names(listed, known, "Special forms");
}

TEST(FunctionCatalogue, StringFunctionsAreTheRuntimesNames) {
  const Rows listed = table_under(guide_text(), "String functions");
  std::set<std::string> known;
  for (std::string_view name : string_function_names()) {
    known.emplace(name);
    EXPECT_TRUE(is_string_function(name)) << name;
  }
  expect_same_names(listed, known, "String functions");
  for (const auto& [name, arguments] : listed) EXPECT_EQ(arguments, "any number") << name;
}

TEST(FunctionCatalogue, ReadsTheFirstCellsOfOneHeadingsTable) {
  const Rows rows = table_under(
      "#### Built-in functions\n| Function | Arguments | Value |\n|---|---|---|\n"
      "| `add` | 2 | a + b, unlike `sub` |\n| `negate`, `neg` | 1 | −a |\n"
      "text naming `exp`\n#### Special forms\n| Form | Arguments | Value |\n|---|---|---|\n"
      "| `if` | 3 | … |\n",
      "Built-in functions");
  EXPECT_EQ(rows, (Rows{{"add", "2"}, {"negate", "1"}, {"neg", "1"}}));
}

}  // namespace
}  // namespace function_catalogue_test
}  // namespace zyvo::rt::impl
