// Loads a model message the way the comparisons predict with it: through zyvo::rt::Model, with
// n_threads 1. A model that does not load ends the program with the load's message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"

namespace zyvo::bench {

inline std::unique_ptr<zyvo::rt::Model> load_single_threaded(const zyvo::ZYVOModel& model) {
  const std::string bytes = model.SerializeAsString();
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.status().message().c_str());
    std::exit(1);
  }
  return std::move(loaded).value();
}

}  // namespace zyvo::bench
