#include "server/serving/config.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zyvo_server {
namespace {

using nlohmann::json;

// A JSON integer keeps its low 32 bits; a floating-point number is truncated toward zero and must
// then fit in 32 bits (a larger one would make the conversion undefined); a boolean is 0 or 1.
// Anything else throws the JSON library's type error.
int to_int(const json& value, const std::string& key) {
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    if (!(truncated >= std::numeric_limits<int32_t>::min() &&
          truncated <= std::numeric_limits<int32_t>::max())) {
      throw std::out_of_range("value of \"" + key +
                              "\" is outside the range of a 32-bit integer: " + value.dump());
    }
    return static_cast<int>(truncated);
  }
  if (value.is_number_unsigned()) {
    return static_cast<int>(static_cast<uint32_t>(value.get<uint64_t>()));
  }
  if (value.is_number_integer()) {
    return static_cast<int>(static_cast<uint32_t>(value.get<int64_t>()));
  }
  return value.get<int>();
}

void read_int(const json& object, const char* key, int& field) {
  const auto it = object.find(key);
  if (it != object.end()) field = to_int(*it, key);
}

// A port is a number of whole value from 0 to 65535 (8080.0 and 8e3 included); any other value,
// of any JSON type, becomes the port's fault and leaves the port as it was.
void read_port(const json& object, const char* key, int& field, std::string& fault) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  constexpr int64_t kLargest = 65535;
  std::optional<int64_t> port;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= kLargest) port = static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    if (value >= 0 && value <= kLargest) port = value;
  } else if (it->is_number_float()) {
    const double value = it->get<double>();
    if (value >= 0 && value <= kLargest && value == std::trunc(value)) {
      port = static_cast<int64_t>(value);
    }
  }
  if (port) {
    field = static_cast<int>(*port);
    fault.clear();
  } else {
    fault = std::string(key) + " " + it->dump();
  }
}

void read_bool(const json& object, const char* key, bool& field) {
  const auto it = object.find(key);
  if (it != object.end()) field = it->get<bool>();
}

void read_string(const json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  if (it != object.end()) field = it->get<std::string>();
}

// Object members come in key order, array elements under "0", "1", ..., null gives nothing and any
// other single value one member under the empty key. Each entry is stored once both of its values
// have converted, so a faulty entry is not stored.
void read_model_configs(const json& object, ServerConfig& config) {
  const auto it = object.find("model_configs");
  if (it == object.end()) return;
  for (const auto& member : it->items()) {
    ModelBatchConfig entry;
    const json& value = member.value();
    try {
      if (value.is_object()) {
        const std::string prefix = "model_configs." + member.key() + ".";
        if (const auto size = value.find("max_batch_size"); size != value.end()) {
          entry.max_batch_size = to_int(*size, prefix + "max_batch_size");
        }
        if (const auto timeout = value.find("batch_timeout_ms"); timeout != value.end()) {
          entry.batch_timeout_ms = to_int(*timeout, prefix + "batch_timeout_ms");
        }
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) +
                               "; \"model_configs\" keeps the entries before \"" + member.key() +
                               "\"");
    }
    config.model_configs[member.key()] = entry;
  }
}

void read_rest_port(const json& object, ServerConfig& config) {
  read_port(object, "rest_port", config.rest_port, config.rest_port_fault);
}

void read_grpc_port(const json& object, ServerConfig& config) {
  read_port(object, "grpc_port", config.grpc_port, config.grpc_port_fault);
}

// One key of the file: the field it is stored in, or the function that reads and stores it.
struct KeyReader {
  const char* key;
  std::variant<std::string ServerConfig::*, int ServerConfig::*, bool ServerConfig::*,
               void (*)(const json&, ServerConfig&)>
      store;

  void read(const json& object, ServerConfig& config) const {
    if (const auto* text = std::get_if<std::string ServerConfig::*>(&store)) {
      read_string(object, key, config.**text);
    } else if (const auto* number = std::get_if<int ServerConfig::*>(&store)) {
      read_int(object, key, config.**number);
    } else if (const auto* flag = std::get_if<bool ServerConfig::*>(&store)) {
      read_bool(object, key, config.**flag);
    } else {
      std::get<void (*)(const json&, ServerConfig&)>(store)(object, config);
    }
  }
};

// The keys in the order they are read.
const KeyReader kKeyReaders[] = {
    {"model_dir", &ServerConfig::model_dir},
    {"rest_port", read_rest_port},
    {"grpc_port", read_grpc_port},
    {"rest_threads", &ServerConfig::rest_threads},
    {"grpc_threads", &ServerConfig::grpc_threads},
    {"model_n_threads", &ServerConfig::model_n_threads},
    {"run_verification", &ServerConfig::run_verification},
    {"batching_enabled", &ServerConfig::batching_enabled},
    {"max_batch_size", &ServerConfig::max_batch_size},
    {"batch_timeout_ms", &ServerConfig::batch_timeout_ms},
    {"inference_timeout_ms", &ServerConfig::inference_timeout_ms},
    // The budget before the write limit: a fault in the one never leaves the server without the
    // other's bound.
    {"working_memory_budget_mb", &ServerConfig::working_memory_budget_mb},
    {"rest_write_timeout_ms", &ServerConfig::rest_write_timeout_ms},
    {"log_level", &ServerConfig::log_level},
    {"server_name", &ServerConfig::server_name},
    {"server_version", &ServerConfig::server_version},
    {"model_configs", read_model_configs},
};

// A fault at the key at `index` of kKeyReaders: what went wrong, which key it was, and what keeps
// its default because the reading stopped there.
std::string fault_at(size_t index, const std::string& what) {
  const size_t count = std::size(kKeyReaders);
  // The last key, model_configs, says itself which of its entries it kept.
  if (index + 1 == count) return what;
  std::string text = what + "; \"" + kKeyReaders[index].key + "\"";
  text += " and the keys read after it keep their defaults (";
  for (size_t k = index + 1; k < count; ++k) {
    text += kKeyReaders[k].key;
    text += k + 1 < count ? ", " : ")";
  }
  return text;
}

// Stores each key at once, in the fixed order of kKeyReaders, so that a fault keeps what came
// before it; the fault's message names the key and what it leaves at its default.
void read_object(const json& object, ServerConfig& config) {
  for (size_t k = 0; k < std::size(kKeyReaders); ++k) {
    try {
      kKeyReaders[k].read(object, config);
    } catch (const std::exception& e) {
      throw std::runtime_error(fault_at(k, e.what()));
    }
  }
}

}  // namespace

std::vector<std::string> ServerConfig::keys() {
  std::vector<std::string> keys;
  for (const KeyReader& reader : kKeyReaders) keys.emplace_back(reader.key);
  return keys;
}

uint64_t ServerConfig::working_memory_budget_bytes() const {
  if (working_memory_budget_mb >= 1) return static_cast<uint64_t>(working_memory_budget_mb) << 20;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2;
}

int ServerConfig::write_limit_ms() const {
  return rest_write_timeout_ms >= 1 ? rest_write_timeout_ms : kDefaultWriteLimitMs;
}

ServerConfig ServerConfig::from_file(const std::string& path) {
  ServerConfig config;
  std::ifstream file(path);
  if (!file.is_open()) {
    std::cerr << "[Config] " << path << " not found — using defaults\n";
    return config;
  }
  try {
    json document;
    // The stream reader stops after the first complete value; whatever follows it is ignored.
    file >> document;
    if (document.is_object()) read_object(document, config);
  } catch (const std::exception& e) {
    std::cerr << "[Config] Parse error: " << e.what() << " — using defaults\n";
  }
  return config;
}

}  // namespace zyvo_server
