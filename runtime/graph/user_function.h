// UserFunction, a model's user-defined function, and UserFunctionContext, the per-thread scope
// that makes one model's functions visible to expression evaluation. The executor installs a
// context around every graph run; a context affects only the thread that made it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zyvo::rt::impl {

struct Expr;  // defined by the expression module

struct UserFunction {
  std::vector<std::string> params;   // parameter names in file order
  std::shared_ptr<const Expr> body;  // the compiled body
};

using UserFunctionMap = std::unordered_map<std::string, UserFunction>;

// Scope guard. Guards nest last-in, first-out on one thread and must be destroyed on the thread
// that made them; the map must outlive the guard. Neither operation fails.
class UserFunctionContext {
 public:
  explicit UserFunctionContext(const UserFunctionMap& functions) noexcept;
  ~UserFunctionContext();
  UserFunctionContext(const UserFunctionContext&) = delete;
  UserFunctionContext& operator=(const UserFunctionContext&) = delete;

  // The map visible on the calling thread, or null when no guard lives on it.
  static const UserFunctionMap* current() noexcept;

 private:
  const UserFunctionMap* prev;
};

}  // namespace zyvo::rt::impl
