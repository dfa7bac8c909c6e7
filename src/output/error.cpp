/*
 * Hangs a result on a CLIError as a shared, immutable attachment and reads it back by
 * dynamic_cast, so an error without one, or with another kind, gives null or false.
 */
#include "output/error.hpp"

#include <memory>

namespace velmor::output {

namespace {
class ResultAttachment : public errors::Attachment {
 public:
  ResultAttachment(Result r, bool keep) : result(std::move(r)), keeps_status(keep) {}
  Result result;
  bool keeps_status;
};
}  // namespace

errors::CLIError& attach_result(errors::CLIError& e, Result r, bool keeps_status) {
  return e.with_attachment(std::make_shared<const ResultAttachment>(std::move(r), keeps_status));
}

const Result* attached_result(const errors::CLIError& e) {
  auto* a = dynamic_cast<const ResultAttachment*>(e.attachment());
  // Points into the attachment, so it is valid only while that lives.
  return a ? &a->result : nullptr;
}

bool keeps_status(const errors::CLIError& e) {
  auto* a = dynamic_cast<const ResultAttachment*>(e.attachment());
  return a && a->keeps_status;
}

}  // namespace velmor::output
