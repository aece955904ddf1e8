// The simdjson parsers that REST bodies are decoded with, and the memory they keep between bodies.
// Each thread keeps a parser for bodies up to 1 MiB. Larger bodies up to 16 MiB share one parser
// that the process keeps, when no other thread is using it: a fresh parser's buffers cost their
// page faults on every body (in a large body's decoding, more than the parsing itself), and one
// parser kept for the whole process bounds what that keeps. Every other body gets a parser that is
// released after it.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace zyvo_server::impl {

// The deepest nesting a parser reads.
inline constexpr size_t kJsonMaxDepth = 1024;

// A parser and the buffer that a body without room for the parser's padding behind it is copied
// into.
class KeptParser {
 public:
  // Starts the document of `body`, of whose start `readable` bytes may be read. The body is read
  // in place when they leave the parser's padding behind it, else from a padded copy.
  simdjson::error_code iterate(std::string_view body, size_t readable,
                               simdjson::ondemand::document& doc);

  // Releases the buffers when they are larger than `kept_bytes` needs.
  void trim(size_t kept_bytes);

 private:
  simdjson::ondemand::parser parser_;
  std::unique_ptr<char[]> copy_;
  size_t copy_capacity_ = 0;
};

// The parser for one body, held until the documents read with it and their views are gone.
class JsonParserLease {
 public:
  explicit JsonParserLease(size_t body_size);
  ~JsonParserLease();
  JsonParserLease(const JsonParserLease&) = delete;
  JsonParserLease& operator=(const JsonParserLease&) = delete;

  KeptParser& parser() { return *parser_; }

 private:
  std::unique_lock<std::mutex> shared_;  // held while the process's large-body parser is in use
  KeptParser* parser_;
  size_t kept_bytes_;
};

}  // namespace zyvo_server::impl
