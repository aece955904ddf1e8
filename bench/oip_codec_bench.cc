// The REST JSON codec on the bodies of bench/load/run.sh: decoding a request (one iris row of 4
// features; one row and 10,000 rows of 50, in short decimals or in 17 digits), and encoding the
// response of one iris row and of 10,000 single-value rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/tensor.h"
#include "server/protocol/oip_codec.h"

namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo_server::OipCodec;

// The feature values the load driver sends: short decimals in [-1, 1].
float value_at(size_t i) { return static_cast<float>(i % 17) / 8.0f - 1.0f; }

// Short decimals as the load driver writes them, or doubles in [-1, 1] with all 17 digits, as a
// client's JSON library writes random features (about 20 bytes each).
std::string json_body(int rows, int cols, bool long_numbers) {
  std::string body = R"({"inputs":[{"name":"x","datatype":"FP32","shape":[)" +
                     std::to_string(rows) + "," + std::to_string(cols) + R"(],"data":[)";
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> feature(-1.0, 1.0);
  char text[40];
  for (size_t i = 0; i < n; ++i) {
    if (long_numbers) {
      std::snprintf(text, sizeof text, "%s%.17g", i ? "," : "", feature(random));
    } else {
      std::snprintf(text, sizeof text, "%s%g", i ? "," : "", value_at(i));
    }
    body += text;
  }
  body += "]}]}";
  return body;
}

// Arguments: rows of 50 features; 1 for numbers of 17 digits.
void BM_DecodeJson(benchmark::State& state) {
  const std::string body = json_body(static_cast<int>(state.range(0)), 50, state.range(1) != 0);
  for (auto _ : state) {
    auto decoded = OipCodec::parse_infer_request_json(body);
    if (!decoded.ok()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeJson)
    ->Args({1, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_DecodeJsonIris(benchmark::State& state) {
  const std::string body =
      R"({"inputs":[{"name":"features","datatype":"FP32","shape":[1,4],"data":[5.9,3.0,4.2,1.5]}]})";
  for (auto _ : state) {
    std::string fields;
    auto decoded = OipCodec::parse_infer_request_json(body, &fields);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeJsonIris)->Unit(benchmark::kMicrosecond);

void BM_EncodeJsonIris(benchmark::State& state) {
  TensorMap outputs;
  outputs.emplace("label", Tensor::from_raw(DataType::INT64, 1, 1, {1, 0, 0, 0, 0, 0, 0, 0}));
  outputs.emplace("probabilities", Tensor::from_floats(1, 3, {0.0351f, 0.7803f, 0.1846f}));
  const std::vector<zyvo::rt::OutputSpec> specs = {{"label", DataType::INT64, {-1, 1}},
                                                   {"probabilities", DataType::FLOAT32, {-1, 3}}};
  for (auto _ : state) {
    auto body = OipCodec::build_infer_response_json("iris", "", outputs, specs);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeJsonIris)->Unit(benchmark::kMicrosecond);

void BM_EncodeJsonRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::vector<float> values(static_cast<size_t>(rows));
  for (size_t i = 0; i < values.size(); ++i) values[i] = value_at(i * 7919) * 3.14159f;
  TensorMap outputs;
  outputs.emplace("y", Tensor::from_floats(rows, 1, std::move(values)));
  for (auto _ : state) {
    auto body = OipCodec::build_infer_response_json("forest", "", outputs, {});
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeJsonRows)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
