// The request id and the requested output names of a REST inference body, read after its inputs
// have been decoded. Called by the REST inference handler; a pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zyvo_server {

struct RequestFields {
  std::string id;                         // empty unless "id" is a JSON string
  std::vector<std::string> output_names;  // body order, duplicates kept; empty: every output
};

// Never fails and never throws except for a failed allocation: a body that is not one JSON value
// gives nothing; an "id" that is not a string leaves the id empty and stops the reading before
// "outputs"; in "outputs" (an array, or an object read in key order) every element that is an
// object with a "name" contributes it, and a "name" that is not a string stops the reading there,
// keeping the names before it. Members other than "id" and "outputs" are skipped while parsing, so
// the large "inputs" of a body are never held in memory a second time.
RequestFields read_request_fields(std::string_view body);

}  // namespace zyvo_server
