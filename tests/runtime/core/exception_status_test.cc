/*
 * Checks how the exception being handled turns into a Status, and how a Status caused by exhausted
 * memory is told from other ones. The helper throws, converts inside its handler and returns the
 * result, and the two tests run tables of such results against the expected code and message or
 * the expected out-of-memory answer.
 */
#include "runtime/core/exception_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/status_matchers.h"

namespace exception_status_test {
namespace {

using zyvo::rt::ErrorCode;
using zyvo::rt::Status;
using zyvo::rt::impl::is_out_of_memory;
using zyvo::rt::impl::status_from_current_exception;
using zyvo::rt::testing::StatusIs;

// The conversion has to run inside the catch block, where there is a current exception to read. If
// raise returns normally the result is OK, which a row expecting RUNTIME_ERROR then rejects.
Status caught(const std::function<void()>& raise, const char* context) {
  try {
    raise();
  } catch (...) {
    return context == nullptr ? status_from_current_exception()
                              : status_from_current_exception(context);
  }
  return Status();
}

TEST(ExceptionStatusTest, EveryExceptionBecomesARuntimeError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* context;  // null: the call without a context
    std::string message;
  };
  // The context goes in front of the text with no separator added, so the strings bring their own
  // ": ". An int or a char has no what() and yields "unknown error".
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("zyvo: bad tree"); }, nullptr,
       "zyvo: bad tree"},
      {"logic_error subclass", [] { throw std::out_of_range("index 9"); }, nullptr, "index 9"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, nullptr, std::bad_alloc().what()},
      {"not a std::exception", [] { throw 42; }, nullptr, "unknown error"},
      {"empty what()", [] { throw std::runtime_error(""); }, nullptr, ""},
      {"context before what()", [] { throw std::invalid_argument("no rows"); },
       "prediction failed: ", "prediction failed: no rows"},
      {"context before unknown", [] { throw 'x'; },
       "cannot scan model_dir /m: ", "cannot scan model_dir /m: unknown error"},
      {"empty context", [] { throw std::runtime_error("as is"); }, "", "as is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(caught(c.raise, c.context), StatusIs(ErrorCode::RUNTIME_ERROR, c.message));
  }
}

TEST(ExceptionStatusTest, OutOfMemoryIsToldFromOtherFailures) {
  struct Case {
    const char* name;
    Status status;
    bool out_of_memory;
  };
  const Status shared = Status::out_of_memory();
  // The text alone does not settle the answer: the same words under INVALID_ARGUMENT are refused,
  // while a context in front of them does not hide the cause. bad_array_new_length counts because
  // it derives from std::bad_alloc.
  const std::vector<Case> cases = {
      {"the shared status", Status::out_of_memory(), true},
      {"a copy of it", Status(shared), true},
      {"bad_alloc caught", caught([] { throw std::bad_alloc(); }, nullptr), true},
      {"bad_alloc with a context", caught([] { throw std::bad_alloc(); }, "cannot queue: "), true},
      {"bad_array_new_length", caught([] { throw std::bad_array_new_length(); }, nullptr), true},
      {"another exception", caught([] { throw std::runtime_error("too wide"); }, nullptr), false},
      {"an empty message of its own", Status(ErrorCode::RUNTIME_ERROR, ""), false},
      {"another code with the same text",
       Status(ErrorCode::INVALID_ARGUMENT, std::bad_alloc().what()), false},
      {"OK", Status(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_out_of_memory(c.status), c.out_of_memory);
  }
}

}  // namespace
}  // namespace exception_status_test
