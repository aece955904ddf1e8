#include "runtime/core/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "runtime/core/exception_status.h"

namespace {
// While set, every allocation of this thread through operator new fails: how the tests below
// reach the out-of-memory paths. The array and aligned forms stay the library's, which allocate
// and free in pairs of their own, so an allocator (a sanitizer's too) sees matching calls.
thread_local bool allocations_fail = false;
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_fail) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (allocations_fail) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// Not inlined: the compiler would otherwise pair a visible `new` with this `free` and object.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

TEST(StatusTest, OkStatusHasEmptyMessage) {
  zyvo::rt::Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(&s.message(), &zyvo::rt::Status().message());
}

namespace {

using zyvo::rt::ErrorCode;
using zyvo::rt::Status;
using zyvo::rt::StatusOr;

TEST(StatusTest, EmptyMessageIsStillAFailure) {
  const Status s(ErrorCode::INVALID_ARGUMENT, "");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.message(), "");
  EXPECT_FALSE(Status(s).ok());  // the copy keeps its payload too
}

TEST(StatusTest, CopiesAreIndependent) {
  auto original = std::make_unique<Status>(ErrorCode::UNKNOWN_OPERATION, "no such op");
  Status copy(*original);
  Status assigned;
  assigned = *original;
  original.reset();
  EXPECT_EQ(copy.code(), ErrorCode::UNKNOWN_OPERATION);
  EXPECT_EQ(copy.message(), "no such op");
  EXPECT_EQ(assigned.message(), "no such op");

  assigned = Status();  // copy of OK is OK
  EXPECT_TRUE(assigned.ok());
  copy = copy;
  EXPECT_EQ(copy.message(), "no such op");
}

TEST(StatusTest, MovedFromIsOk) {
  Status source(ErrorCode::PATH_NOT_FOUND, "missing dir");
  const std::string* text = &source.message();
  Status target(std::move(source));
  EXPECT_TRUE(source.ok());  // NOLINT: the moved-from state is specified
  EXPECT_EQ(source.message(), "");
  EXPECT_EQ(&target.message(), text);  // moved without a new payload
  Status assigned;
  assigned = std::move(target);
  EXPECT_TRUE(target.ok());  // NOLINT
  EXPECT_EQ(assigned.message(), "missing dir");
}

TEST(StatusOrTest, HoldingAValue) {
  StatusOr<std::vector<uint8_t>> result(std::vector<uint8_t>{1, 0, 1});
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(result.status().ok());
  EXPECT_EQ(result.message(), "");
  EXPECT_EQ(result.value(), (std::vector<uint8_t>{1, 0, 1}));
  const std::vector<uint8_t> taken = std::move(result).value();
  EXPECT_EQ(taken.size(), 3u);
}

TEST(StatusOrTest, HoldingAFailure) {
  std::optional<Status> kept;
  {
    StatusOr<std::string> result(ErrorCode::OUTPUT_NOT_FOUND, "output 'y' not found");
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "output 'y' not found");
    EXPECT_THROW(result.value(), std::bad_variant_access);
    kept = result.status();
  }
  EXPECT_EQ(kept->code(), ErrorCode::OUTPUT_NOT_FOUND);
  EXPECT_EQ(kept->message(), "output 'y' not found");

  const StatusOr<int> from_status(Status(ErrorCode::INVALID_ARGUMENT, "bad"));
  EXPECT_FALSE(from_status.ok());
  EXPECT_EQ(from_status.status().code(), ErrorCode::INVALID_ARGUMENT);
}

struct NotAStandardException {};

class EmptyWhat : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

TEST(ExceptionStatusTest, ConvertsWhateverWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("zyvo: node failed"); }, "zyvo: node failed"},
      {"derived", [] { throw std::invalid_argument("bad shape"); }, "bad shape"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"empty what", [] { throw EmptyWhat(); }, ""},
      {"integer", [] { throw 42; }, "unknown error"},
      {"other type", [] { throw NotAStandardException(); }, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status;
    try {
      c.thrower();
    } catch (...) {
      status = zyvo::rt::impl::status_from_current_exception();
    }
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code(), ErrorCode::RUNTIME_ERROR);
    EXPECT_EQ(status.message(), c.message);
  }
}

// With no memory left, a failure is still reported as one: the conversion never throws and falls
// back to the shared out-of-memory status, which copies and frees without touching the heap.
TEST(ExceptionStatusTest, WithoutMemoryTheFailureIsStillReported) {
  static_assert(noexcept(zyvo::rt::impl::status_from_current_exception()));
  struct Case {
    const char* name;
    std::function<void()> thrower;
  };
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("zyvo: node failed"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"integer", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* context : {"", "cannot queue the prediction: "}) {
      Status status;
      try {
        c.thrower();
      } catch (...) {
        allocations_fail = true;
        status = zyvo::rt::impl::status_from_current_exception(context);
        allocations_fail = false;
      }
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(status.code(), ErrorCode::RUNTIME_ERROR);
      EXPECT_EQ(status.message(), "");
    }
  }

  // Copied, assigned and carried by a StatusOr, it still needs no memory, and freeing it frees
  // nothing.
  bool threw = false;
  std::optional<StatusOr<std::vector<int>>> result;
  allocations_fail = true;
  try {
    const Status original = Status::out_of_memory();
    Status assigned;
    assigned = original;
    result.emplace(Status(assigned));
    result.emplace(result->status());
  } catch (...) {
    threw = true;
  }
  allocations_fail = false;
  EXPECT_FALSE(threw);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(result->status().code(), ErrorCode::RUNTIME_ERROR);
  EXPECT_EQ(result->message(), "");
}

}  // namespace
