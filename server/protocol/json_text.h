// Pieces of compact JSON text written straight into a string, in the forms nlohmann-json's dump
// writes them, for bodies too large or too frequent to build as a JSON value tree first. Pure
// functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zyvo_server::impl {

// `text` as a JSON string: the quotation mark, the reverse solidus and the control characters
// below U+0020 escaped (\b \f \n \r \t, the others as \u00xx), every other byte copied as it is.
// Checks nothing: the caller decides what to do with text that is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// `value` as nlohmann-json writes a double: the shortest text that reads back to it (".0" after
// an integral value written without an exponent), null for NaN and the infinities.
void append_json_number(std::string& out, double value);

}  // namespace zyvo_server::impl
