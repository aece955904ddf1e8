// Every function an expression can apply (the built-ins, the special forms, the string functions),
// at every number of arguments it takes, fed arguments that change from row to row: a request's
// answer alone on one thread equals, bit for bit, its answers in row blocks on 1, 3 and 4 threads
// and merged by the batcher with other requests, through Compute, through a user function and in
// Derive's per-column mode. What each output's law says follows from what the function table
// declares it reads of each argument: row by row, or (leaky_relu's slope) the first row, whose
// output then runs whole, unless that argument is the same in every row.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/expr/function_resolution.h"
#include "runtime/expr/function_table.h"
#include "runtime/expr/special_forms.h"
#include "support/answer_ways.h"

namespace zyvo_server {
namespace function_row_laws_test {
namespace {

using namespace answer_ways;
using zyvo::rt::OutputRows;
using zyvo::rt::impl::ArgumentRead;

// One application to test: the function's name and its number of arguments.
struct Application {
  std::string function;
  size_t args;
};

// Every function at every number of arguments it takes: a built-in with the arguments its kernel
// reads and one more (which it ignores), a special form with each count up to 4 that its rule
// takes, a string function with none, one and two.
std::vector<Application> every_application() {
  std::vector<Application> all;
  for (const zyvo::rt::impl::BuiltinFunction& b : zyvo::rt::impl::builtin_functions()) {
    all.push_back({std::string(b.name), static_cast<size_t>(b.arity)});
    all.push_back({std::string(b.name), static_cast<size_t>(b.arity) + 1});
  }
  for (const std::string_view form : zyvo::rt::impl::special_form_names()) {
    for (size_t k = 0; k <= 4; ++k) {
      if (zyvo::rt::impl::accepts_special_form(form, k)) all.push_back({std::string(form), k});
    }
  }
  for (const std::string_view name : zyvo::rt::impl::string_function_names()) {
    for (size_t k = 0; k <= 2; ++k) all.push_back({std::string(name), k});
  }
  return all;
}

// What the function table says `application` reads of argument j.
ArgumentRead read_of(const Application& application, size_t j) {
  return argument_read(
      zyvo::rt::impl::resolve_function(application.function, application.args, nullptr), j,
      application.args);
}

std::string ref(const std::string& name) { return "ref { value: \"" + name + "\" }"; }

std::string call(const std::string& function, const std::vector<std::string>& args) {
  std::string text = "apply { function: \"" + function + "\"";
  for (const std::string& arg : args) text += " arguments { " + arg + " }";
  return text + " }";
}

// Argument j: a value that changes from row to row, of either sign, zero in some rows (r1 and r3
// are 0 to 3 and 0 to 2, r2 grows by a quarter a row from the request's own start).
std::string row_argument(size_t j) {
  switch (j % 4) {
    case 0:
      return call("subtract", {ref("r1"), ref("r3")});
    case 1:
      return ref("r2");
    case 2:
      return ref("r3");
    default:
      return call("subtract", {ref("r3"), ref("r1")});
  }
}

std::string compute_node(const std::string& output, const std::string& expression) {
  return nodes_entry(node_text(output, "zyvo.functions", "Compute", {}, {output},
                               "attributes { name: \"expr\" expr { " + expression + " } }\n"));
}

// A model of three outputs, each the function over `args`: "y" by Compute, "yu" through the user
// function "g", which passes its parameters on, and "yd" by Derive over x, column by column, with
// the column as the first argument.
std::string function_model(const std::string& function, const std::vector<std::string>& args) {
  std::string functions = "functions { name: \"g\"";
  std::vector<std::string> params;
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string p = "p" + std::to_string(j);
    functions += " parameters { name: \"" + p + "\" }";
    params.push_back(ref(p));
  }
  functions += " body { " + call(function, params) + " } }\n";
  std::vector<std::string> derived = args;
  if (!derived.empty()) derived[0] = ref("x");
  const std::string derive = nodes_entry(
      node_text("yd", "zyvo.core", "Derive", {"x"}, {"yd"},
                "attributes { name: \"expr\" expr { " + call(function, derived) + " } }\n"));
  std::string declared;
  for (const char* output : {"y", "yu", "yd"}) {
    declared += "outputs { name: \"" + std::string(output) + "\" type { shape: [-1, -1] } }\n";
  }
  return std::string(kRequestInputs) + declared + functions +
         compute_node("y", call(function, args)) + compute_node("yu", call("g", args)) + derive +
         shared_constants();
}

TEST(FunctionRowLaws, EveryFunctionGivesARequestItsOwnAnswer) {
  const std::vector<BlockedWay> ways = {{1, 2}, {3, 8}, {4, 2}};
  int first_row_reads = 0;
  for (const Application& application : every_application()) {
    const std::string what = application.function + " of " + std::to_string(application.args);
    std::vector<std::string> args;
    bool reads_a_first_row = false;
    for (size_t j = 0; j < application.args; ++j) {
      args.push_back(row_argument(j));
      reads_a_first_row = reads_a_first_row || read_of(application, j) == ArgumentRead::kFirstRow;
    }
    // With the first-row arguments the same in every row (a constant of one cell), the output
    // follows the rows again.
    std::vector<std::string> same_first_rows = args;
    for (size_t j = 0; j < application.args; ++j) {
      if (read_of(application, j) == ArgumentRead::kFirstRow) same_first_rows[j] = ref("c11");
    }
    first_row_reads += reads_a_first_row ? 1 : 0;
    struct Variant {
      std::string name;
      std::string text;
      OutputRows law;
    };
    const Variant variants[] = {
        {what + ", arguments of the rows", function_model(application.function, args),
         reads_a_first_row ? OutputRows::kUnknown : OutputRows::kPerRow},
        {what + ", first-row arguments of one cell",
         function_model(application.function, same_first_rows), OutputRows::kPerRow},
    };
    for (const Variant& v : variants) {
      if (&v != variants && !reads_a_first_row) continue;  // the same model again
      const std::shared_ptr<Model> model = load_text(v.text, 1);
      ASSERT_NE(model, nullptr) << v.name;
      for (const char* output : {"y", "yu", "yd"}) {
        EXPECT_EQ(model->output_rows(output), v.law) << v.name << ", output '" << output << "'";
      }
      EXPECT_TRUE(expect_one_answer(v.name, v.text, ways)) << v.name;
    }
  }
  // leaky_relu with a slope, at 2, 3 and 4 arguments.
  EXPECT_EQ(first_row_reads, 3);
}

}  // namespace
}  // namespace function_row_laws_test
}  // namespace zyvo_server
