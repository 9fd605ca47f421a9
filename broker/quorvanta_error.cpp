/*
 * Turns the stored message into display text, escaped debug text or the general Error, which is
 * what throw_exception_from_error throws wrapped in an ErrorException.
 */
#include "broker/quorvanta_error.h"

namespace tallyglass::broker {

std::string QuorvantaError::to_string() const {
  return fmt::format("RabbitMQ error: {}", message_);
}

std::string QuorvantaError::debug_string() const {
  return fmt::format("{}({:?})", variant_name(), message_);
}

Error QuorvantaError::to_error() const { return Error(to_string()); }

void throw_exception_from_error(const QuorvantaError& error, const boost::source_location&) {
  throw ErrorException(error.to_error());
}

}  // namespace tallyglass::broker
