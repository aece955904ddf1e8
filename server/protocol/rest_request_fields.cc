#include "server/protocol/rest_request_fields.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace zyvo_server {
namespace {

using json = nlohmann::json;

// Depths as the parser reports them: members of the root object are at depth 1, the elements of
// "outputs" at depth 2 and their members at depth 3.
class KeepIdAndOutputNames {
 public:
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key) {
      if (depth == 1) {
        top_key_ = parsed.get<std::string>();
        return top_key_ == "id" || top_key_ == "outputs";
      }
      if (top_key_ != "outputs") return false;
      if (depth == 3) return parsed.get<std::string>() == "name";
      return depth == 2;
    }
    if (depth < 2) return true;
    if (top_key_ != "outputs") return false;
    // Only an element's object shell and its "name" value matter; anything nested deeper is kept
    // as an empty shell, so its JSON type still decides the outcome.
    if (depth == 2) {
      return event == json::parse_event_t::object_start || event == json::parse_event_t::object_end;
    }
    return depth == 3;
  }

 private:
  std::string top_key_;
};

}  // namespace

RequestFields read_request_fields(std::string_view body) {
  RequestFields fields;
  if (body == "{}") return fields;  // what most requests hand over: no "id", no "outputs"
  try {
    const json value = json::parse(body, KeepIdAndOutputNames(), /*allow_exceptions=*/true,
                                   /*ignore_comments=*/false);
    if (!value.is_object()) return fields;
    if (const auto id = value.find("id"); id != value.end()) {
      if (!id->is_string()) return fields;
      fields.id = id->get<std::string>();
    }
    const auto outputs = value.find("outputs");
    if (outputs == value.end() || !outputs->is_structured()) return fields;
    for (const json& element : *outputs) {
      if (!element.is_object()) continue;
      const auto name = element.find("name");
      if (name == element.end()) continue;
      if (!name->is_string()) return fields;
      fields.output_names.push_back(name->get<std::string>());
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A parse or type error ends the reading; what was read before it stays.
  }
  return fields;
}

}  // namespace zyvo_server
