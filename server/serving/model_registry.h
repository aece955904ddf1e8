// The model repository: model name -> version string -> loaded model, filled once at start-up by
// scanning the model directory, then only read (by the batcher registry, REST routes and gRPC
// service). Every lookup takes a shared lock; returned models stay valid after it is released.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/model_types.h"
#include "runtime/core/status.h"

namespace zyvo_server {

// Invariants:
//  1. Every name in the table has at least one version; every stored model is non-null.
//  2. Names and versions are the directory layout's strings, never parsed as numbers; versions
//     order byte-wise, so "9" sorts after "10".
//  3. Nothing is added, replaced or removed once `load` has returned.
class ModelRegistry {
 public:
  using VersionMap = std::map<std::string, std::shared_ptr<zyvo::rt::Model>>;
  using Table = std::unordered_map<std::string, VersionMap>;

  // An empty registry (holds no model).
  ModelRegistry() = default;
  ModelRegistry(const ModelRegistry&) = delete;
  ModelRegistry& operator=(const ModelRegistry&) = delete;

  // Scans `dir` recursively and loads every model file of the two layouts: DIR/NAME.zyvo is NAME
  // version "1"; DIR/NAME/VERSION/model.zyvo is NAME version VERSION; trailing separators of
  // `dir` are ignored ("/models/" finds what "/models" finds). Each load is logged
  // ("[ModelRegistry] Loaded ..." on standard output); a file that fails to load, or an entry that
  // cannot be examined, is reported on standard error and skipped. Fails with PATH_NOT_FOUND
  // "model_dir does not exist: " + dir when nothing exists at `dir`, and with RUNTIME_ERROR when
  // `dir` exists but cannot be scanned (not a directory, no permission). Never throws.
  static zyvo::rt::StatusOr<std::unique_ptr<ModelRegistry>> load(
      const std::string& dir, const zyvo::rt::LoadOptions& options);

  // The model of `name` at `version`, or null. An empty version selects the greatest version.
  std::shared_ptr<zyvo::rt::Model> get(const std::string& name, const std::string& version) const;
  bool is_ready(const std::string& name, const std::string& version) const;
  // The versions of `name` in ascending byte-wise order; empty for an unknown name.
  std::vector<std::string> versions(const std::string& name) const;
  // Every model name once, in no defined order.
  std::vector<std::string> model_names() const;
  // Why get(name, version) found nothing: "model 'm' has no version '2'" for a version of a
  // model that is held, else "model 'm' not found".
  std::string not_found_message(const std::string& name, const std::string& version) const;

 private:
  Table models_;
  mutable std::shared_mutex mutex_;
};

}  // namespace zyvo_server
