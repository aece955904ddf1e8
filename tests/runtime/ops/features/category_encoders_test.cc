// LabelEncoder, OrdinalEncoder, OneHotEncoder and TargetEncoder through the registry in a
// one-node graph, over string and number cells and string and number tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace category_encoders_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Table-driven checks of what the four category encoders write. Each entry names an operator, its
// inputs and outputs, and attributes that point to lookup tables held in the same store as the
// inputs. The shared runner builds a new store for each entry, runs the operator, then compares
// type, shape and elements with the expected outputs and checks that surplus output names stay
// absent. Three tests stand outside that runner because they check other things: a copied string
// tensor, refused inputs with their exact messages, and a result too large to build.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Holds no row count, because run_cases expects each output to have as many rows as the case's
// first input.
struct Output {
  int cols;
  std::vector<double> elements;  // row-major
};

// The strings in inputs and the tensor_attr names in attrs must be keys that fill_store sets. A
// new case that needs other data therefore needs a new entry there first.
struct Case {
  const char* label;
  const char* op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  Attrs attrs;
  std::vector<Output> expected;  // per output name, in order; names past these stay unwritten
};

// The values every case may name: inputs and tables.
ValueStore fill_store() {
  ValueStore store;
  // Cells.
  store.values["text"] = string_tensor(5, 1, {"b", "d", " a", "A", "a"});
  store.values["text2"] = string_tensor(2, 2, {"b", "c", "c", "a"});
  // The second row is the first one reversed, so a value known to one column's run and unknown to
  // the other's shows whether the runs are kept apart.
  store.values["pairs"] = Tensor::from_floats(2, 2, {20, 5, 5, 20});
  store.values["numbers"] = Tensor::from_floats(1, 8, {7, 12, 2, 3, 8, 5, 4, 1.5f});
  store.values["three"] = Tensor::from_floats(2, 3, {20, 10, 6, 10, 6, 20});
  store.values["int64"] = raw_tensor<int64_t>(DataType::INT64, 1, 2, {3, -2});
  store.values["empty"] = Tensor::from_floats(2, 0, {});
  store.values["col_a"] = Tensor::from_floats(2, 2, {1, 99, 2, 99});
  store.values["col_b"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {3, 1});
  // Row 0 holds usable indices, with 1.7 there to show the fraction being dropped. Rows 1 and 2
  // hold what must set nothing: an index past a small block, a negative one, one far beyond the
  // int range, and NaN.
  store.values["onehot_rows"] = Tensor::from_floats(3, 2, {1.7f, 1, 3, -1, 1e30f, kNaNf});
  store.values["pairs_small"] = Tensor::from_floats(2, 2, {2, 3, 1, 9});
  store.values["col_2_8"] = Tensor::from_floats(2, 1, {2, 8});
  store.values["sevens"] = Tensor::from_floats(2, 2, {3, 7, 5, 4});
  // Tables.
  store.values["abcb"] = string_tensor(1, 4, {"a", "b", "c", "b"});
  store.values["abc"] = string_tensor(3, 1, {"a", "b", "c"});
  store.values["n10_20_5_6"] = Tensor::from_floats(1, 4, {10, 20, 5, 6});
  store.values["n10_20_5"] = Tensor::from_floats(1, 3, {10, 20, 5});
  // Read with strtof, these give 7, 12, no number, overflow, 8 and underflow. The entries at
  // positions 2, 3 and 5 are the ones that separate the label encoder, which lets them stand for
  // their positions, from the target encoder, which lets them match nothing.
  store.values["parsed"] = string_tensor(1, 6, {"  7", "12abc", "x", "1e999", "0x1p3", "1e-50"});
  store.values["s3_15_x"] = string_tensor(1, 3, {"3", "1.5", "x"});
  store.values["n123"] = Tensor::from_floats(1, 3, {1, 2, 3});
  store.values["n10_20"] = Tensor::from_floats(1, 2, {10, 20});
  store.values["n5"] = Tensor::from_floats(1, 5, {0, 1, 2, 0, 1});
  // The same three values twice, so that position 2 and position 5 both hold 3 and the encoded
  // value picked tells which half was searched.
  store.values["n123123"] = Tensor::from_floats(1, 6, {1, 2, 3, 1, 2, 3});
  // Seven entries do not divide evenly between two columns: 7 / 2 gives 3 each and leaves the last
  // one over.
  store.values["n1_7"] = Tensor::from_floats(1, 7, {1, 2, 3, 4, 5, 6, 7});
  store.values["e6"] = Tensor::from_floats(1, 6, {10, 20, 30, 40, 50, 60});
  store.values["e7"] = Tensor::from_floats(1, 7, {10, 20, 30, 40, 50, 60, 70});
  store.values["e2"] = Tensor::from_floats(1, 2, {10, 20});
  store.values["minus1"] = Tensor::from_floats(1, 1, {-1});
  store.values["d12"] = Tensor::from_floats(1, 2, {-1, -2});
  // Offsets.
  store.values["o0_2"] = Tensor::from_floats(1, 2, {0, 2});
  store.values["o0_3"] = Tensor::from_floats(1, 2, {0, 3});
  store.values["o0_5"] = Tensor::from_floats(1, 2, {0, 5});
  store.values["o0_2_5"] = Tensor::from_floats(1, 3, {0, 2, 5});
  store.values["o_neg_2"] = Tensor::from_floats(1, 2, {-2, 2});
  store.values["o0_3_1"] = Tensor::from_floats(1, 3, {0, 3, 1});
  store.values["o3_big"] = Tensor::from_floats(1, 3, {3, 1e30f, kNaNf});
  return store;
}

// Runs the cases in order and stops at the first whose operator fails, since ASSERT_TRUE returns
// from this function. Mismatches in shape or elements are only recorded, so later cases still run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new store per case keeps an output from an earlier case, often also called "out", from
    // passing for this one's result or breaking the check for unwritten names.
    ValueStore store = fill_store();
    // The graph's row count comes from the first input, so a case with several inputs needs the
    // same number of rows in each.
    const int n = store.get(c.inputs[0]).rows;
    const Status s = run_op(store, n, "zyvo.feature", c.op, c.inputs, c.outputs, c.attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    for (size_t k = 0; k < c.expected.size(); ++k) {
      const Tensor& out = store.get(c.outputs[k]);
      EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
      EXPECT_EQ(out.rows, n) << c.label;
      EXPECT_EQ(out.cols, c.expected[k].cols) << c.label << " output " << k;
      expect_elements(out, c.expected[k].elements, c.label);
    }
    // An operator that writes fewer outputs than it was given names must leave the rest out of the
    // store, not put empty tensors there.
    for (size_t k = c.expected.size(); k < c.outputs.size(); ++k)
      EXPECT_FALSE(store.has(c.outputs[k])) << c.label << ": " << c.outputs[k];
  }
}

// A label's code is its position counted from the start of its column's run. With offsets [0, 2]
// over 10, 20, 5, 6, column 0 searches 10, 20 and column 1 searches 5, 6. The row (20, 5)
// therefore gives (1, 0), while (5, 20) finds neither value in its own run and gives NaN twice.
// The last run reaches to the table's end, and without offsets each column searches the whole
// table: in the two-name case, 6 in column 1 gives 3.
TEST(LabelEncoderOp, PositionInTheColumnsRun) {
  // Clipping is worked out on a table of three entries. Offsets [0, 5] become [0, 3) and [3, 3),
  // so column 0 finds 5 at position 2 and column 1 finds nothing. Offsets [-2, 2] become [0, 2)
  // and [2, 3), so 5 in column 1 gets code 0. With two inputs the 99s in the second column of
  // "col_a" are never looked up: the rows searched are (1, 3) and (2, 1), giving (0, 2) and (1,
  // 0).
  run_cases({
      {"string cells: first match; unknown, blank-led and other-case give NaN",
       "LabelEncoder",
       {"text"},
       {"out"},
       {{"labels", tensor_attr("abcb")}},
       {{1, {1, kNaN, kNaN, kNaN, 0}}}},
      {"two numeric columns with offsets [0, 2]",
       "LabelEncoder",
       {"pairs"},
       {"out"},
       {{"labels", tensor_attr("n10_20_5_6")}, {"label_offsets", tensor_attr("o0_2")}},
       {{2, {1, 0, kNaN, kNaN}}}},
      {"string labels on numbers: 'x' stands for its position 2",
       "LabelEncoder",
       {"numbers"},
       {"out"},
       {{"labels", tensor_attr("s3_15_x")}},
       {{8, {kNaN, kNaN, 2, 0, kNaN, kNaN, kNaN, 1}}}},
      {"strtof: blanks, trailing text, range errors both ways, hexadecimal",
       "LabelEncoder",
       {"numbers"},
       {"out"},
       {{"labels", tensor_attr("parsed")}},
       // 7, 12, 8 by value; 2, 3, 5 by the positions of 'x', '1e999', '1e-50'; 4 and 1.5 nothing.
       {{8, {0, 1, 2, 3, 4, 5, kNaN, kNaN}}}},
      {"without labels numbers pass through as FLOAT32",
       "LabelEncoder",
       {"int64"},
       {"out"},
       {},
       {{2, {3, -2}}}},
      {"without labels strings give NaN",
       "LabelEncoder",
       {"text"},
       {"out"},
       {},
       {{1, {kNaN, kNaN, kNaN, kNaN, kNaN}}}},
      {"numeric labels on strings give NaN",
       "LabelEncoder",
       {"text"},
       {"out"},
       {{"labels", tensor_attr("n123")}},
       {{1, {kNaN, kNaN, kNaN, kNaN, kNaN}}}},
      {"two names: one column each, the third not stored",
       "LabelEncoder",
       {"three"},
       {"c0", "c1"},
       {{"labels", tensor_attr("n10_20_5_6")}},
       {{1, {1, 0}}, {1, {0, 3}}}},
      {"offsets past the table are clipped: column 1's run is empty",
       "LabelEncoder",
       {"pairs"},
       {"out"},
       {{"labels", tensor_attr("n10_20_5")}, {"label_offsets", tensor_attr("o0_5")}},
       {{2, {1, kNaN, 2, kNaN}}}},
      {"a negative offset is clipped to the table's start",
       "LabelEncoder",
       {"pairs"},
       {"out"},
       {{"labels", tensor_attr("n10_20_5")}, {"label_offsets", tensor_attr("o_neg_2")}},
       {{2, {1, 0, kNaN, kNaN}}}},
      {"several inputs: the first column of each",
       "LabelEncoder",
       {"col_a", "col_b"},
       {"out"},
       {{"labels", tensor_attr("n123")}},
       {{2, {0, 2, 1, 0}}}},
      {"width 0 gives [n, 0]", "LabelEncoder", {"empty"}, {"out"}, {}, {{0, {}}}},
      {"width 0 with two names writes nothing", "LabelEncoder", {"empty"}, {"o1", "o2"}, {}, {}},
  });
}

// A found category gives the encoded value at its position, or the position itself once the
// encoded values run out: 1, 2, 3 with encoded values 10, 20 give 10, 20, 2. An unknown value
// takes its column's default, or NaN where the defaults are too short. One default for two columns
// thus gives -1 in column 0 and NaN in column 1.
TEST(OrdinalEncoderOp, CodesPositionsAndUnknownValues) {
  // String cells with a numeric table are a separate path from an unknown string: they give NaN
  // although a default is set, whereas the unknown strings of the case before it give -1. Unlike
  // the label encoder, a second output name does not split the columns; the whole result goes to
  // the first name.
  run_cases({
      {"encoded values, then the local position past their end",
       "OrdinalEncoder",
       {"n123"},
       {"out"},
       {{"categories", tensor_attr("n123")}, {"encoded_values", tensor_attr("n10_20")}},
       {{3, {10, 20, 2}}}},
      {"default_values [-1] on two columns: column 1 has none",
       "OrdinalEncoder",
       {"pairs"},
       {"out"},
       {{"categories", tensor_attr("n123")}, {"default_values", tensor_attr("minus1")}},
       {{2, {-1, kNaN, -1, kNaN}}}},
      {"offsets [0, 5] with C = 3: column 1's run is empty",
       "OrdinalEncoder",
       {"int64"},
       {"out"},
       {{"categories", tensor_attr("n123")},
        {"category_offsets", tensor_attr("o0_5")},
        {"default_values", tensor_attr("d12")}},
       {{2, {2, -2}}}},
      {"string cells against a string table",
       "OrdinalEncoder",
       {"text"},
       {"out"},
       {{"categories", tensor_attr("abc")},
        {"encoded_values", tensor_attr("e6")},
        {"default_values", tensor_attr("minus1")}},
       {{1, {20, -1, -1, -1, 10}}}},
      {"string cells without a string table: NaN, defaults unused",
       "OrdinalEncoder",
       {"text"},
       {"out"},
       {{"categories", tensor_attr("n123")}, {"default_values", tensor_attr("minus1")}},
       {{1, {kNaN, kNaN, kNaN, kNaN, kNaN}}}},
      {"without categories numbers pass through; one output only",
       "OrdinalEncoder",
       {"int64"},
       {"out", "ignored"},
       {},
       {{2, {3, -2}}}},
      {"width 0 gives [n, 0]", "OrdinalEncoder", {"empty"}, {"out"}, {}, {{0, {}}}},
  });
}

// A number cell is itself the index into its column's block, cut to an integer; the category
// values are not searched. The table 1, 2, 3 shows this: cell 1 sets index 1, not the position 0
// where the value 1 stands, and cell 3 sets nothing. String cells are searched instead. In "text2"
// the row (b, c) sets index 1 of the first block and index 0 of the second, which is element 2 of
// the row.
TEST(OneHotEncoderOp, BlocksPerColumn) {
  // Block widths come from the offsets and the table's size C, never from the cells, so a row
  // without a valid index is still full width and all zeros. Offsets [0, 3] over five entries give
  // widths 3 and 2, and the second block starts at element 3: its index 1 lands on element 4.
  run_cases({
      {"blocks 3 + 2: (1.7, 1) sets 1 and 4; (3, -1), (1e30, NaN) leave zeros",
       "OneHotEncoder",
       {"onehot_rows"},
       {"out"},
       {{"categories", tensor_attr("n5")}, {"category_offsets", tensor_attr("o0_3")}},
       {{5, {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
      {"offsets [0, 2, 5]: two names give [n, 2] and [n, 3]",
       "OneHotEncoder",
       {"onehot_rows"},
       {"a", "b"},
       {{"categories", tensor_attr("n5")}, {"category_offsets", tensor_attr("o0_2_5")}},
       {{2, {0, 1, 0, 0, 0, 0}}, {3, {0, 1, 0, 0, 0, 0, 0, 0, 0}}}},
      {"without offsets every block is C wide",
       "OneHotEncoder",
       {"onehot_rows"},
       {"out"},
       {{"categories", tensor_attr("n123")}},
       {{6, {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
      {"no categories: [n, 0]", "OneHotEncoder", {"onehot_rows"}, {"out"}, {}, {{0, {}}}},
      {"decreasing offsets give an empty block, never a negative one",
       "OneHotEncoder",
       {"three"},
       {"out"},
       {{"categories", tensor_attr("n5")}, {"category_offsets", tensor_attr("o0_3_1")}},
       // Blocks [0, 3), empty, [1, 5): widths 3, 0, 4. Cells 20, 10, 6 and 10, 6, 20 are all
       // past their blocks.
       {{7, std::vector<double>(14, 0.0)}}},
      {"offsets 3, 1e30, NaN: 1e30 clips to C, NaN to the start",
       "OneHotEncoder",
       {"onehot_rows"},
       {"out"},
       {{"categories", tensor_attr("n5")}, {"category_offsets", tensor_attr("o3_big")}},
       // Column 0's block is [3, 5) (2 wide), column 1's [5, 5) is empty.
       {{2, {0, 1, 0, 0, 0, 0}}}},
      {"string cells against a string table",
       "OneHotEncoder",
       {"text2"},
       {"out"},
       {{"categories", tensor_attr("abc")}, {"category_offsets", tensor_attr("o0_2")}},
       // Column 0's block holds 'a', 'b'; column 1's 'c'.
       {{3, {0, 1, 1, 0, 0, 0}}}},
      {"string cells without a string table stay zero",
       "OneHotEncoder",
       {"text2"},
       {"out"},
       {{"categories", tensor_attr("n123")}, {"category_offsets", tensor_attr("o0_2")}},
       {{3, {0, 0, 0, 0, 0, 0}}}},
      {"width 0 with two names writes nothing", "OneHotEncoder", {"empty"}, {"a", "b"}, {}, {}},
  });
}

// Encoded values are looked up by the position in the whole table, not in the column's run. With
// six categories on two columns, 3 in column 1 is found at position 5 and gives 60; a local
// position would give 30. Unknown values take the column's default, and 0 when there is none,
// where the ordinal encoder gives NaN.
TEST(TargetEncoderOp, EvenSplitAndGlobalPositions) {
  // In the seven-category case column 1 searches 4, 5, 6. The cell 4 is at position 3 and gives
  // 40, while 7 is in the table but in no column's run and gives the default -2. With two encoded
  // values, 3 is found at position 5, past their end, and is treated like an unknown value.
  run_cases({
      {"6 categories on 2 columns: 0-2 and 3-5",
       "TargetEncoder",
       {"pairs_small"},
       {"out"},
       {{"categories", tensor_attr("n123123")}, {"encoded_values", tensor_attr("e6")}},
       {{2, {20, 60, 10, 0}}}},
      {"7 categories: the seventh belongs to no column",
       "TargetEncoder",
       {"sevens"},
       {"out"},
       {{"categories", tensor_attr("n1_7")},
        {"encoded_values", tensor_attr("e7")},
        {"default_values", tensor_attr("d12")}},
       {{2, {30, -2, -1, 40}}}},
      {"encoded values shorter than the table: unknown value past their end",
       "TargetEncoder",
       {"pairs_small"},
       {"out"},
       {{"categories", tensor_attr("n123123")}, {"encoded_values", tensor_attr("e2")}},
       {{2, {20, 0, 10, 0}}}},
      {"string cells against a string table",
       "TargetEncoder",
       {"text"},
       {"out"},
       {{"categories", tensor_attr("abc")}, {"encoded_values", tensor_attr("e6")}},
       {{1, {20, 0, 0, 0, 10}}}},
      {"string cells against a numeric table give the unknown value",
       "TargetEncoder",
       {"text"},
       {"out"},
       {{"categories", tensor_attr("n123")},
        {"encoded_values", tensor_attr("e6")},
        {"default_values", tensor_attr("minus1")}},
       {{1, {-1, -1, -1, -1, -1}}}},
      {"string table on number cells: entries converted, NaN entries never match",
       "TargetEncoder",
       {"numbers"},
       {"out"},
       {{"categories", tensor_attr("parsed")}, {"encoded_values", tensor_attr("e6")}},
       // C / 8 = 0 categories per column without offsets: every run is empty.
       {{8, {0, 0, 0, 0, 0, 0, 0, 0}}}},
      {"offsets give the runs",
       "TargetEncoder",
       {"numbers"},
       {"out"},
       {{"categories", tensor_attr("parsed")},
        {"encoded_values", tensor_attr("e6")},
        {"category_offsets", tensor_attr("o0_5")}},
       // Column 0 searches 7, 12, NaN, NaN, 8: the cell 7 is at position 0.
       {{8, {10, 0, 0, 0, 0, 0, 0, 0}}}},
      {"a NaN entry never stands for its position here",
       "TargetEncoder",
       {"col_2_8"},
       {"out"},
       {{"categories", tensor_attr("parsed")},
        {"encoded_values", tensor_attr("e6")},
        {"category_offsets", tensor_attr("o0_5")}},
       // 2 would match 'x' at position 2 under the label encoders' rule; 8 is '0x1p3'.
       {{1, {0, 50}}}},
      {"width 0 gives [n, 0] without dividing by zero",
       "TargetEncoder",
       {"empty"},
       {"out"},
       {{"categories", tensor_attr("n123")}, {"encoded_values", tensor_attr("e6")}},
       {{0, {}}}},
  });
}

// Either missing table alone turns the operator into a copy, so each pass starts with both
// attributes and removes one.
TEST(TargetEncoderOp, WithoutTablesCopiesTheFirstInput) {
  for (const char* missing : {"categories", "encoded_values"}) {
    ValueStore store = fill_store();
    Attrs attrs = {{"categories", tensor_attr("abc")}, {"encoded_values", tensor_attr("e6")}};
    attrs.erase(missing);
    ASSERT_TRUE(run_op(store, 5, "zyvo.feature", "TargetEncoder", {"text"}, {"out"}, attrs).ok());
    const Tensor& out = store.get("out");
    // The type must stay STRING: the copy has to skip the conversion that otherwise makes the
    // output FLOAT32.
    EXPECT_EQ(out.dtype, DataType::STRING) << missing;
    EXPECT_EQ(out.str_data(), store.get("text").str_data()) << missing;
  }
}

// Each refusal must name the offending input, since several can be joined. A width of 0 is
// accepted for a lone input elsewhere in these tests, but not for one of several.
TEST(CategoryEncoders, RefuseInputsTheyCannotRead) {
  struct Bad {
    const char* op;
    std::vector<std::string> inputs;
    std::string message;
  } cases[] = {
      {"LabelEncoder",
       {"text_pair", "pairs"},
       "zyvo.feature/LabelEncoder: input 'pairs' is not a string tensor like the first input"},
      {"OneHotEncoder",
       {"pairs", "empty"},
       "zyvo.feature/OneHotEncoder: input 'empty' has no columns"},
      {"OrdinalEncoder",
       {"short_text"},
       "zyvo.feature/OrdinalEncoder: input 'short_text' holds fewer strings than its shape"},
      {"TargetEncoder",
       {"pairs", "one_row"},
       "zyvo.feature/TargetEncoder: input 'one_row' has 1 rows, expected 2"},
  };
  for (const Bad& c : cases) {
    ValueStore store = fill_store();
    store.values["text_pair"] = string_tensor(2, 1, {"a", "b"});
    store.values["short_text"] = string_tensor(2, 1, {"a"});
    store.values["one_row"] = Tensor::from_floats(1, 1, {1});
    // Both tables are present in each case, so the target encoder cannot fall back to copying its
    // first input, and the error has to come from the inputs.
    const Attrs attrs = {{"categories", tensor_attr("abc")}, {"encoded_values", tensor_attr("e6")}};
    // The row count is given as 2 here, which is what the single row of "one_row" is checked
    // against.
    const Status s = run_op(store, 2, "zyvo.feature", c.op, c.inputs, {"out"}, attrs);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.op;
    EXPECT_FALSE(store.has("out")) << c.op;
  }
}

// One row of 1,100 x 1,000,000 = 1,100,000,000 elements still fits the limit of 2,147,483,647;
// only the product with the two rows, 2,200,000,000, goes over. The check therefore has to count
// the whole output, not one row.
TEST(OneHotEncoderOp, RefusesAnOutputAboveTheElementLimit) {
  // 1,100 columns without offsets, each a block of a million categories: 2 x 1.1e9 cells.
  ValueStore store;
  // The inputs stay small, about a million floats in all, because the refusal is expected before
  // an output of that size is stored.
  store.values["wide"] = Tensor(2, 1100, 0.0f);
  store.values["million"] = Tensor(1, 1000000, 0.0f);
  const Status s = run_op(store, 2, "zyvo.feature", "OneHotEncoder", {"wide"}, {"out"},
                          {{"categories", tensor_attr("million")}});
  EXPECT_THAT(
      s,
      StatusIs(ErrorCode::REQUEST_TOO_LARGE,
               "zyvo.feature/OneHotEncoder: output of 2 x 1100000000 elements exceeds 2147483647 "
               "elements"));
  EXPECT_FALSE(store.has("out"));
}

}  // namespace
}  // namespace category_encoders_test
}  // namespace zyvo::rt::impl
