/*
 * Builds errors as immutable records linked by shared pointers, where an ok error is a null
 * pointer and identity is the record's address.
 */
#include "base/error.h"

#include <cassert>

namespace tarsk::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (cause.ok()) return Error();
  std::string message;
  message.reserve(prefix.size() + cause.message().size());
  message.append(prefix).append(cause.message());
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::message() const {
  // Static, so the returned reference stays valid for an ok error, which has no record to refer
  // to.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (target.ok()) return ok();
  // Compares addresses, not texts: two New calls with the same message do not match, while copies
  // share one record and do.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

namespace internal {

Error NotOkForResult(Error error) {
  assert(!error.ok() && "a Result was built from an ok Error");
  if (!error.ok()) return error;
  static const Error kOkAsResult = Error::New("internal error: a result was built from an ok error");
  return kOkAsResult;
}

}  // namespace internal

}  // namespace tarsk::base
