/*
 * Holds a load to allowances of memory and work computed from byte counts given when its scope
 * opens, and to a fixed depth of nested nodes. LoadLimits objects form a per-thread stack through
 * outer_, and the static checks reach the innermost one through current(), so callers pass no
 * handle. A charge is compared with what is left before it is subtracted, so a refused one throws
 * and leaves the balance as it was. Outside a scope a fallback state serves, whose balances never
 * shrink.
 */
#include "runtime/loader/load_limits.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zyvo::rt::impl {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

thread_local LoadLimits* t_current = nullptr;
thread_local uint64_t t_last_work_charged = 0;

// A file above 2 GiB never gets here (the reader refuses it), so these cannot overflow.
uint64_t limit_for(uint64_t file_size) { return 16 * file_size + kMiB; }
// An empty file still gets 1 MiB + 256 MiB = 257 MiB.
uint64_t dense_budget_for(uint64_t file_size) { return limit_for(file_size) + 256 * kMiB; }
uint64_t work_limit_for(uint64_t file_size) {
  // The product needs 128 bits, since it passes 2^64 from about 615 million bytes on; once divided
  // it fits 64 bits again. An input of 512 KiB earns 15,000,000,000 steps and is raised to
  // kLoadWorkSteps, while 3 MiB earn 90,000,000,000.
  const unsigned __int128 share =
      static_cast<unsigned __int128>(file_size) * kLoadWorkStepsPerMiB / kMiB;
  return std::max<uint64_t>(kLoadWorkSteps, static_cast<uint64_t>(share));
}

std::string shape_text(int64_t rows, int64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

}  // namespace

// The values are positional and must follow the field order of State. Each limit appears twice,
// first as the fixed limit, then as the balance that charges draw down.
LoadLimits::State LoadLimits::state_for(uint64_t file_size, uint64_t work_bytes, bool cumulative) {
  return {file_size,
          work_bytes,
          limit_for(file_size),
          limit_for(file_size),
          work_limit_for(work_bytes),
          work_limit_for(work_bytes),
          dense_budget_for(file_size),
          dense_budget_for(file_size),
          {},
          0,
          cumulative};
}

LoadLimits::LoadLimits(uint64_t file_size) : LoadLimits(file_size, file_size) {}

// outer_ takes the old t_current before the body replaces it, so scopes must end in reverse order
// of opening, on the thread that opened them.
LoadLimits::LoadLimits(uint64_t file_size, uint64_t work_bytes)
    : state_(state_for(file_size, work_bytes, true)), outer_(t_current) {
  t_current = this;
}

LoadLimits::~LoadLimits() {
  // Also runs while an exception unwinds, so a refused load still reports what it charged.
  t_last_work_charged = state_.work_limit - state_.work_left;
  t_current = outer_;
}

LoadLimits::State& LoadLimits::current() {
  if (t_current != nullptr) return t_current->state_;
  // Conversions called outside a load: the limits of an empty file, padding checked per tensor.
  thread_local State fallback = state_for(0, 0, false);
  // Its nesting count is live all the same: guards outside a load raise and lower it.
  return fallback;
}

void LoadLimits::admit_shape(const std::string& what, int64_t rows, int64_t cols) {
  // Bounding each side first keeps the product below under 2^62.
  if (rows < 0 || cols < 0 || rows > kMaxElements || cols > kMaxElements) {
    throw std::runtime_error("zyvo: " + what + ": shape " + shape_text(rows, cols) +
                             " has a dimension out of range");
  }
  if (rows * cols > kMaxElements) {  // both below 2^31: exact in 64 bits
    throw std::runtime_error("zyvo: " + what + ": shape " + shape_text(rows, cols) +
                             " holds more than 2147483647 elements");
  }
}

void LoadLimits::admit_tensor(const std::string& what, int64_t rows, int64_t cols,
                              size_t elem_bytes, uint64_t carried) {
  const State& limits = current();
  admit_shape(what, rows, cols);
  const int64_t elements = rows * cols;
  // 1000 x 1000 doubles need 8,000,000 bytes; a file of 100,000 bytes allows 2,648,576 and is
  // refused.
  const uint64_t bytes = static_cast<uint64_t>(elements) * elem_bytes;
  if (bytes > limits.byte_limit) {
    throw std::runtime_error("zyvo: " + what + ": shape " + shape_text(rows, cols) + " needs " +
                             std::to_string(bytes) + " bytes, more than the model file allows (" +
                             std::to_string(limits.byte_limit) + ")");
  }
  // The test also guards the unsigned subtraction: a list longer than its shape is charged nothing
  // here. A 10 x 10 float tensor with 40 values carried pays (100 - 40) * 4 = 240 bytes.
  if (carried < static_cast<uint64_t>(elements)) {
    charge_padding(what, (static_cast<uint64_t>(elements) - carried) * elem_bytes);
  }
}

void LoadLimits::charge_padding(const std::string& what, uint64_t bytes) {
  State& limits = current();
  const uint64_t left = limits.cumulative ? limits.padding_left : limits.byte_limit;
  if (bytes > left) {
    throw std::runtime_error("zyvo: " + what + ": the model file declares far more data than " +
                             "it carries (padding beyond " + std::to_string(limits.byte_limit) +
                             " bytes)");
  }
  if (limits.cumulative) limits.padding_left -= bytes;
}

uint64_t LoadLimits::padding_left() {
  const State& limits = current();
  return limits.cumulative ? limits.padding_left : limits.byte_limit;
}

uint64_t LoadLimits::dense_form_budget() { return current().dense_budget; }

uint64_t LoadLimits::dense_left() {
  const State& limits = current();
  return limits.cumulative ? limits.dense_left : limits.dense_budget;
}

void LoadLimits::charge_dense_form(const std::string& what, int64_t rows, int64_t cols,
                                   const void* source) {
  admit_shape(what, rows, cols);
  State& limits = current();
  // A tensor with several readers pays once. The set holds addresses, so a message has to stay
  // alive while the scope lasts, or another at the same address would pass as already charged.
  if (limits.cumulative && source != nullptr && limits.dense_sources.count(source) != 0) return;
  const uint64_t bytes = static_cast<uint64_t>(rows * cols) * sizeof(float);
  const uint64_t left = limits.cumulative ? limits.dense_left : limits.dense_budget;
  if (bytes > left) {
    const std::string taken = left == limits.dense_budget
                                  ? ""
                                  : "; the model's other dense forms take " +
                                        std::to_string(limits.dense_budget - left) +
                                        " of them, leaving " + std::to_string(left);
    throw std::runtime_error("zyvo: " + what + ": its dense form of " + shape_text(rows, cols) +
                             " cells takes " + std::to_string(bytes) +
                             " bytes, more than the model's budget for dense forms of sparse "
                             "tensors (" +
                             std::to_string(limits.dense_budget) +
                             " bytes: 16 x the file's size + 1 MiB, and 256 MiB more" + taken +
                             ")");
  }
  if (!limits.cumulative) return;
  limits.dense_left -= bytes;
  // Recorded only once the charge is admitted, so a refused source does not count as paid.
  if (source != nullptr) limits.dense_sources.insert(source);
}

uint64_t LoadLimits::work_left() {
  const State& limits = current();
  return limits.cumulative ? limits.work_left : limits.work_limit;
}

uint64_t LoadLimits::last_work_charged() { return t_last_work_charged; }

void LoadLimits::charge_work(const std::string& what, uint64_t steps, bool at_least,
                             const std::string& work) {
  State& limits = current();
  const uint64_t left = limits.cumulative ? limits.work_left : limits.work_limit;
  if (steps > left) {
    const std::string used =
        left == limits.work_limit ? "" : ", of which " + std::to_string(left) + " are left";
    throw std::runtime_error(
        "zyvo: " + what + ": needs " + (at_least ? "more than " : "") + std::to_string(steps) +
        " steps of " + work + ", more than the " + std::to_string(limits.work_limit) +
        " this load may do (" + std::to_string(kLoadWorkStepsPerMiB) +
        " steps a MiB of what the model's nodes read, " + std::to_string(limits.work_bytes) +
        " of the file's " + std::to_string(limits.file_size) + " bytes, and at least " +
        std::to_string(kLoadWorkSteps) +
        ": a step is about a nanosecond on one core, so a file under 1 MiB buys about 30 s at "
        "most, counted on one core whatever the threads" +
        used + ")");
  }
  if (limits.cumulative) limits.work_left -= steps;
}

NestingGuard::NestingGuard(const std::string& node_name) {
  LoadLimits::State& limits = LoadLimits::current();
  // The check comes before the increment because a constructor that throws gets no destructor call
  // to undo it. Level 256 is admitted and the next refused.
  if (limits.nesting >= kMaxNodeNesting) {
    throw std::runtime_error("zyvo: node '" + node_name + "' is nested more than " +
                             std::to_string(kMaxNodeNesting) + " levels deep");
  }
  ++limits.nesting;
  // Keeping the address makes the destructor lower the same count even if another LoadLimits scope
  // has become current since. That state must outlive the guard.
  depth_ = &limits.nesting;
}

NestingGuard::~NestingGuard() { --*depth_; }

}  // namespace zyvo::rt::impl
