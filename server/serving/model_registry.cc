#include "server/serving/model_registry.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/core/exception_status.h"

namespace zyvo_server {
namespace {

namespace fs = std::filesystem;
using zyvo::rt::ErrorCode;

struct ModelKey {
  std::string name;
  std::string version;
};

// The name and version a file stands for, or nothing when it fits neither layout. `dir` is the
// scanned directory as given, less any trailing separators; `path` is the walk's
// dir / ... / filename.
std::optional<ModelKey> key_of(const fs::path& dir, const fs::path& path) {
  // Flat: DIR/NAME.zyvo. The parent test is element-wise and unnormalised; `dir` carries no
  // trailing separator (see without_trailing_separators), or no file's parent would equal it.
  if (path.extension().native() == ".zyvo" && path.parent_path() == dir) {
    return ModelKey{path.stem().string(), "1"};
  }
  if (path.filename().native() != "model.zyvo") return std::nullopt;
  // Nested: DIR/NAME/VERSION/model.zyvo, judged on canonical paths, so a link is judged by where
  // it resolves to.
  std::error_code ec;
  const fs::path relative = fs::relative(path, dir, ec);
  if (ec) {
    std::cerr << "[ModelRegistry] Cannot examine " << path << ": " << ec.message() << std::endl;
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    parts.push_back(part.string());
    if (parts.size() > 3) return std::nullopt;
  }
  if (parts.size() != 3 || parts[2] != "model.zyvo") return std::nullopt;
  return ModelKey{parts[0], parts[1]};
}

// "/models/" and "/models" name the same directory, but the trailing separator leaves an empty
// last element that no file's parent path equals, which would hide every flat model file. The
// root "/" is kept as it is.
std::string without_trailing_separators(std::string dir) {
  while (dir.size() > 1 && dir.back() == fs::path::preferred_separator) dir.pop_back();
  return dir;
}

// The walk of the model directory, depth first, a subdirectory's entries right after it, links to
// directories not entered. Filesystem errors never throw: an entry or subdirectory that cannot be
// examined or opened is reported and skipped, and the walk goes on.
class DirectoryScan {
 public:
  DirectoryScan(fs::path dir, const zyvo::rt::LoadOptions& options, ModelRegistry::Table& models)
      : dir_(std::move(dir)), options_(options), models_(models) {}

  // `given` is the directory as the caller wrote it, for the message when it cannot be listed.
  zyvo::rt::Status run(const std::string& given) {
    std::vector<fs::directory_iterator> open;  // the directories being listed, innermost last
    std::error_code ec;
    open.emplace_back(dir_, ec);
    if (ec) {
      return zyvo::rt::Status(ErrorCode::RUNTIME_ERROR,
                              "cannot scan model_dir " + given + ": " + ec.message());
    }
    while (!open.empty()) {
      fs::directory_iterator& listing = open.back();
      if (listing == fs::directory_iterator()) {
        open.pop_back();
        continue;
      }
      const fs::directory_entry entry = *listing;
      listing.increment(ec);
      if (ec) {
        std::cerr << "[ModelRegistry] Cannot read directory " << entry.path().parent_path() << ": "
                  << ec.message() << std::endl;
        listing = fs::directory_iterator();
      }
      visit(entry);
      if (entry.symlink_status(ec).type() == fs::file_type::directory) {
        fs::directory_iterator sub(entry.path(), ec);
        if (ec) {
          std::cerr << "[ModelRegistry] Cannot read directory " << entry.path() << ": "
                    << ec.message() << std::endl;
        } else {
          open.push_back(std::move(sub));
        }
      }
    }
    return zyvo::rt::Status();
  }

 private:
  void visit(const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status status = entry.status(ec);  // follows a symbolic link
    if (ec && status.type() != fs::file_type::not_found) {
      std::cerr << "[ModelRegistry] Cannot examine " << entry.path() << ": " << ec.message()
                << std::endl;
      return;
    }
    if (status.type() != fs::file_type::regular) return;  // dangling links included
    const std::optional<ModelKey> key = key_of(dir_, entry.path());
    if (!key) return;
    auto loaded = zyvo::rt::Model::load(entry.path().string(), options_);
    if (!loaded.ok()) {
      std::cerr << "[ModelRegistry] Failed to load " << entry.path() << ": " << loaded.message()
                << std::endl;
      return;
    }
    models_[key->name][key->version] = std::shared_ptr<zyvo::rt::Model>(std::move(loaded).value());
    std::cout << "[ModelRegistry] Loaded " << key->name << " v" << key->version << " from "
              << entry.path() << std::endl;
  }

  const fs::path dir_;
  const zyvo::rt::LoadOptions& options_;
  ModelRegistry::Table& models_;
};

}  // namespace

zyvo::rt::StatusOr<std::unique_ptr<ModelRegistry>> ModelRegistry::load(
    const std::string& dir, const zyvo::rt::LoadOptions& options) {
  try {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found) {
      return zyvo::rt::Status(ErrorCode::PATH_NOT_FOUND, "model_dir does not exist: " + dir);
    }
    if (ec) {
      return zyvo::rt::Status(ErrorCode::RUNTIME_ERROR,
                              "cannot scan model_dir " + dir + ": " + ec.message());
    }
    if (status.type() != fs::file_type::directory) {
      return zyvo::rt::Status(ErrorCode::RUNTIME_ERROR, "model_dir is not a directory: " + dir);
    }
    auto registry = std::make_unique<ModelRegistry>();
    zyvo::rt::Status scanned =
        DirectoryScan(without_trailing_separators(dir), options, registry->models_).run(dir);
    if (!scanned.ok()) return scanned;
    return registry;
  } catch (...) {
    return zyvo::rt::impl::status_from_current_exception("cannot scan model_dir " + dir + ": ");
  }
}

std::shared_ptr<zyvo::rt::Model> ModelRegistry::get(const std::string& name,
                                                    const std::string& version) const {
  std::shared_lock lock(mutex_);
  const auto it = models_.find(name);
  if (it == models_.end() || it->second.empty()) return nullptr;
  const VersionMap& versions = it->second;
  if (version.empty()) return versions.rbegin()->second;
  const auto found = versions.find(version);
  return found == versions.end() ? nullptr : found->second;
}

bool ModelRegistry::is_ready(const std::string& name, const std::string& version) const {
  return get(name, version) != nullptr;
}

std::vector<std::string> ModelRegistry::versions(const std::string& name) const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  const auto it = models_.find(name);
  if (it == models_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [version, model] : it->second) out.push_back(version);
  return out;
}

std::string ModelRegistry::not_found_message(const std::string& name,
                                             const std::string& version) const {
  bool held = false;
  {
    std::shared_lock lock(mutex_);
    held = models_.count(name) != 0;
  }
  if (held && !version.empty()) return "model '" + name + "' has no version '" + version + "'";
  return "model '" + name + "' not found";
}

std::vector<std::string> ModelRegistry::model_names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(models_.size());
  for (const auto& [name, versions] : models_) out.push_back(name);
  return out;
}

}  // namespace zyvo_server
