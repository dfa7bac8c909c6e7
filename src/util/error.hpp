#pragma once

#include <exception>
#include <memory>
#include <string>

namespace velmor::util {

// Root of every failure the program raises. An error may carry the error
// that caused it, so callers can look through the chain for a known kind
// (a user-facing error, a name-resolution failure, "not logged in", ...).
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::shared_ptr<const Error>& cause() const { return cause_; }

  // A heap copy that keeps the dynamic type, for use as another error's cause.
  virtual std::shared_ptr<const Error> clone() const { return std::make_shared<Error>(*this); }

 protected:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Implements clone() for a subclass.
template <class Derived, class Base = Error>
class ErrorBase : public Base {
 public:
  using Base::Base;
  std::shared_ptr<const Error> clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
};

// The cause form of any exception: a velmor error keeps its type, anything
// else becomes a plain Error with the same message.
std::shared_ptr<const Error> capture(const std::exception& e);
std::shared_ptr<const Error> capture(const std::exception_ptr& e);

// The first error of type T in the chain that starts at e (e included).
template <class T>
const T* find_in_chain(const std::exception& e) {
  if (auto* t = dynamic_cast<const T*>(&e)) return t;
  auto* err = dynamic_cast<const Error*>(&e);
  for (const Error* cur = err ? err->cause().get() : nullptr; cur; cur = cur->cause().get()) {
    if (auto* t = dynamic_cast<const T*>(cur)) return t;
  }
  return nullptr;
}

// Whether the exact error object `target` (compared by identity of the
// shared value) is in the chain: used for sentinel causes.
bool chain_contains(const std::exception& e, const Error* target);

}  // namespace velmor::util
