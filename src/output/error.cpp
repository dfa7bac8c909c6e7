#include "output/error.hpp"

#include <memory>

namespace velmor::output {

namespace {
class ResultAttachment : public errors::Attachment {
 public:
  explicit ResultAttachment(Result r) : result(std::move(r)) {}
  Result result;
};
}  // namespace

errors::CLIError& attach_result(errors::CLIError& e, Result r) {
  return e.with_attachment(std::make_shared<const ResultAttachment>(std::move(r)));
}

const Result* attached_result(const errors::CLIError& e) {
  auto* a = dynamic_cast<const ResultAttachment*>(e.attachment());
  return a ? &a->result : nullptr;
}

}  // namespace velmor::output
