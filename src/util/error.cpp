/*
 * Turns caught exceptions into shared Error objects and searches cause chains by object address.
 */
#include "util/error.hpp"

namespace velmor::util {

std::shared_ptr<const Error> capture(const std::exception& e) {
  // Cloning goes through the virtual call, so a subclass using ErrorBase keeps its type.
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->clone();
  return std::make_shared<Error>(e.what());
}

std::shared_ptr<const Error> capture(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return capture(ex);
  } catch (...) {
    return std::make_shared<Error>("unknown error");
  }
}

bool chain_contains(const std::exception& e, const Error* target) {
  if (&e == target) return true;
  auto* err = dynamic_cast<const Error*>(&e);
  // An exception that is not an Error has no causes to walk.
  for (const Error* cur = err ? err->cause().get() : nullptr; cur; cur = cur->cause().get()) {
    if (cur == target) return true;
  }
  return false;
}

}  // namespace velmor::util
