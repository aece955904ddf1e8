/*
 * Runs nlohmann's SAX parser over the text with a handler that keeps a stack of key sets, pushed
 * when an object opens and popped when it closes. The handler stops the parse at the first
 * repeated key, so a scan ends valid, malformed, or stopped with that key reported. A separate
 * helper words the message for such a key.
 */
#include "server/protocol/json_keys.h"

#include <nlohmann/json.hpp>

namespace zyvo_server::impl {
namespace {

using json = nlohmann::json;

// One KeySet per object open at the point the parser has reached; the parser keeps its own
// stack, so depth costs no recursion here.
class RepeatedKeyFinder : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // A key only arrives inside an object, so open_ has a top set here. In {"a":{"b":1,"b":2}} the
    // second b is already in the inner set, and returning false ends the parse.
    if (open_.back().insert(name)) return true;
    repeated_ = name;
    return false;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string>& repeated() { return repeated_; }

 private:
  std::vector<KeySet<std::string>> open_;
  std::optional<std::string> repeated_;
};

}  // namespace

JsonScan json_scan(std::string_view text) {
  RepeatedKeyFinder finder;
  JsonScan scan;
  // This is also false when the handler stopped at a repeated key, so repeated_key must be looked
  // at before false is taken to mean malformed text.
  scan.valid = json::sax_parse(text, &finder, json::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
  scan.repeated_key = std::move(finder.repeated());
  return scan;
}

std::string duplicate_key_message(std::string_view key, std::string_view where) {
  constexpr size_t kShownBytes = 64;
  std::string message = "duplicate key '";
  if (key.size() > kShownBytes) {
    // If a three-byte character starts at byte 63, key[64] is a continuation byte (10xxxxxx) and
    // the cut moves back to 63.
    size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
    message.append(key.substr(0, cut)).append("...");
  } else {
    message.append(key);
  }
  message += "'";
  if (!where.empty()) message.append(" in ").append(where);
  return message;
}

}  // namespace zyvo_server::impl
