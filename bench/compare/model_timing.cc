// Times zyvo::rt::Model::predict on one thread, for bench/compare/sklearn_compare.py:
//   model_timing [--cpu-time] MODEL.pbtxt ROWS.f32 FEATURES OUTPUT OUT_DIR MIN_SECONDS N...
// MODEL is a text-format model file whose input "x" takes FEATURES float32 columns; ROWS holds at
// least the largest N rows of them (row-major float32). For each N the first N rows are predicted,
// asking for OUTPUT alone: the median time per call is printed as "rows N seconds S", and OUTPUT's
// values, as float64, are written to OUT_DIR/zyvo_N.f64 for the script to check. --cpu-time
// times the calling thread's CPU time instead of wall time.
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/compare/median_timing.h"
#include "bench/compare/single_thread_model.h"
#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "model_timing: " << message << "\n";
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<zyvo::rt::Model> load_text_model(const std::string& path) {
  zyvo::ZYVOModel model;
  if (!google::protobuf::TextFormat::ParseFromString(read_file(path), &model)) {
    fail("cannot parse " + path);
  }
  return zyvo::bench::load_single_threaded(model);
}

void write_values(const zyvo::rt::Tensor& tensor, const std::string& path) {
  std::vector<double> values;
  values.reserve(static_cast<size_t>(tensor.rows) * static_cast<size_t>(tensor.cols));
  for (int r = 0; r < tensor.rows; ++r) {
    for (int c = 0; c < tensor.cols; ++c) values.push_back(tensor.get(r, c));
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!out) fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  // --cpu-time first: time the calling thread's CPU time instead of wall time.
  const bool cpu_time = argc > 1 && std::string(argv[1]) == "--cpu-time";
  if (cpu_time) {
    --argc;
    ++argv;
  }
  if (argc < 8) {
    fail(
        "usage: model_timing [--cpu-time] MODEL.pbtxt ROWS.f32 FEATURES OUTPUT OUT_DIR "
        "MIN_SECONDS N...");
  }
  const std::unique_ptr<zyvo::rt::Model> model = load_text_model(argv[1]);
  const std::string rows_bytes = read_file(argv[2]);
  const int features = std::atoi(argv[3]);
  const std::string output = argv[4];
  const std::string out_dir = argv[5];
  const double min_seconds = std::atof(argv[6]);
  const size_t available = rows_bytes.size() / (sizeof(float) * static_cast<size_t>(features));
  for (int a = 7; a < argc; ++a) {
    const int n = std::atoi(argv[a]);
    if (n < 1 || static_cast<size_t>(n) > available) fail("no " + std::to_string(n) + " rows");
    const auto* first = reinterpret_cast<const float*>(rows_bytes.data());
    zyvo::rt::TensorMap inputs;
    inputs["x"] = zyvo::rt::Tensor::from_floats(
        n, features, std::vector<float>(first, first + static_cast<size_t>(n) * features));
    zyvo::rt::TensorMap result;
    auto predict = [&] {
      result.clear();
      result[output];
      const zyvo::rt::Status status = model->predict(inputs, result);
      if (!status.ok()) fail(status.message());
    };
    const double seconds = zyvo::bench::median_seconds(predict, min_seconds, cpu_time);
    std::printf("rows %d seconds %.9g\n", n, seconds);
    std::fflush(stdout);
    write_values(result.at(output), out_dir + "/zyvo_" + std::to_string(n) + ".f64");
  }
  return 0;
}
