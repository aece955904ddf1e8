/*
 * A lease picks the parser for one body by its size, the body is read through that parser, and the
 * lease's end trims buffers that grew past the chosen limit. A document points into the parser's
 * buffers and into the body or its copy, so it must be finished with before the same parser starts
 * another.
 */
#include "server/protocol/json_parsers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "server/protocol/oip_codec.h"

namespace zyvo_server::impl {
namespace {

namespace od = simdjson::ondemand;

static_assert(OipCodec::kJsonPadding >= simdjson::SIMDJSON_PADDING);

constexpr size_t kInitialBytes = size_t{16} << 10;
constexpr size_t kThreadKeptBytes = size_t{1} << 20;
constexpr size_t kSharedKeptBytes = size_t{16} << 20;

KeptParser& thread_parser() {
  thread_local KeptParser parser;
  return parser;
}

std::mutex& shared_mutex() {
  static std::mutex mutex;
  return mutex;
}

KeptParser& shared_parser() {
  static KeptParser* const parser = new KeptParser();  // lives as long as the process
  return *parser;
}

}  // namespace

simdjson::error_code KeptParser::iterate(std::string_view body, size_t readable,
                                         od::document& doc) {
  const size_t wanted = std::max(body.size(), kInitialBytes);
  // The test for zero makes a new parser allocate even for an empty body, which the size
  // comparison alone would let through. A 300-byte body allocates for 16384 bytes, so later small
  // bodies reuse the buffers.
  if (parser_.capacity() < body.size() || parser_.capacity() == 0) {
    if (auto error = parser_.allocate(wanted, kJsonMaxDepth)) return error;
  }
  simdjson::padded_string_view text(body.data(), body.size(), readable);
  if (text.padding() < simdjson::SIMDJSON_PADDING) {
    if (copy_capacity_ < body.size() + simdjson::SIMDJSON_PADDING) {
      copy_.reset(new (std::nothrow) char[wanted + simdjson::SIMDJSON_PADDING]);
      // The old buffer is already gone when allocation fails, so the capacity must drop to zero or
      // a later call would copy into null.
      copy_capacity_ = copy_ ? wanted + simdjson::SIMDJSON_PADDING : 0;
      if (!copy_) return simdjson::MEMALLOC;
    }
    std::memcpy(copy_.get(), body.data(), body.size());
    std::memset(copy_.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
    text = simdjson::padded_string_view(copy_.get(), body.size(), copy_capacity_);
  }
  return parser_.iterate(text).get(doc);
}

void KeptParser::trim(size_t kept_bytes) {
  if (parser_.capacity() > kept_bytes) parser_ = od::parser();
  if (copy_capacity_ > kept_bytes + simdjson::SIMDJSON_PADDING) {
    copy_.reset();
    copy_capacity_ = 0;
  }
}

JsonParserLease::JsonParserLease(size_t body_size)
    : parser_(&thread_parser()), kept_bytes_(kThreadKeptBytes) {
  // A body of exactly 1 MiB stays with the thread's parser; one of 20 MiB uses it too, but its
  // grown buffers are trimmed afterwards.
  if (body_size <= kThreadKeptBytes || body_size > kSharedKeptBytes) return;
  // Never waits: if the lock is taken, the thread's own parser serves the body under the 1 MiB
  // limit.
  shared_ = std::unique_lock<std::mutex>(shared_mutex(), std::try_to_lock);
  if (!shared_.owns_lock()) return;
  parser_ = &shared_parser();
  kept_bytes_ = kSharedKeptBytes;
}

// The body of the destructor runs before shared_ is destroyed, so the shared parser is trimmed
// while its mutex is still held.
JsonParserLease::~JsonParserLease() { parser_->trim(kept_bytes_); }

}  // namespace zyvo_server::impl
