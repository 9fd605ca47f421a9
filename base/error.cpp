/*
 * Keeps a chain of causes flat, so wrapping a wrapped error never nests, and turns an Error into
 * the exception that a Result's value() throws.
 */
#include "base/error.h"

#include <boost/throw_exception.hpp>

namespace tallyglass {

Error Error::wrap(std::string context, Error inner) {
  Error outer(std::move(context));
  outer.causes_.reserve(inner.causes_.size() + 1);
  // The inner message goes in ahead of its own causes, which keeps the list outermost first.
  outer.causes_.push_back(std::move(inner.message_));
  for (auto& cause : inner.causes_) outer.causes_.push_back(std::move(cause));
  return outer;
}

std::string Error::full_text() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

void throw_exception_from_error(const Error& error, const boost::source_location& location) {
  boost::throw_exception(ErrorException(error), location);
}

}  // namespace tallyglass
