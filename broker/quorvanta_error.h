// quorvanta_error.h: QuorvantaError, the error value of RabbitMQPool.
//
// Its one variant is RabbitMQError, whose text names the failed step and ends with its cause
// ("Failed to declare queue q: ..."). The texts are part of the interface:
//
//   auto e = tallyglass::broker::QuorvantaError::rabbitmq("Failed to connect", facade_error);
//   e.to_string();    // "RabbitMQ error: Failed to connect: <facade_error's message>"
//   e.debug_string(); // "RabbitMQError(\"Failed to connect: ...\")"
//   e.cause();        // the facade's Error it wraps, or nullptr
//
// A step that failed in the AMQP client keeps that Error as its cause, so that callers can ask
// what the broker answered (broker_reply_name(*e.cause()) == "NOT_FOUND") instead of reading
// the text. Callers outside the layer turn it into the program's general error with to_error(),
// whose message is the Display text.
#pragma once

#include <fmt/format.h>

#include <boost/assert/source_location.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace tallyglass::broker {

class QuorvantaError {
 public:
  // An error "unknown error"; exists for the containers that need a default value.
  QuorvantaError() : message_("unknown error") {}

  // rabbitmq is a failed step with its whole text.
  static QuorvantaError rabbitmq(std::string message) {
    return QuorvantaError(std::move(message), std::nullopt);
  }
  // rabbitmq with a cause: the text is "<context>: <cause's message>", and the cause is kept.
  static QuorvantaError rabbitmq(const std::string& context, Error cause) {
    std::string message = fmt::format("{}: {}", context, cause.message());
    return QuorvantaError(std::move(message), std::move(cause));
  }

  // variant_name is the variant's name, as the debug rendering prints it.
  const char* variant_name() const { return "RabbitMQError"; }
  // message is the payload: the failed step and its cause.
  const std::string& message() const { return message_; }
  // to_string is the Display text ("RabbitMQ error: ...").
  std::string to_string() const;
  // debug_string is the variant name with the payload in parentheses.
  std::string debug_string() const;
  // cause is the AMQP client's error this one wraps, if any.
  const Error* cause() const { return cause_ ? &*cause_ : nullptr; }

  // to_error converts to the program's general error: the Display text as the message.
  Error to_error() const;

  friend bool operator==(const QuorvantaError& a, const QuorvantaError& b) {
    return a.message_ == b.message_;
  }

 private:
  QuorvantaError(std::string message, std::optional<Error> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message_;
  std::optional<Error> cause_;
};

// Lets PoolResult::value() throw; the layer itself never calls it.
[[noreturn]] void throw_exception_from_error(const QuorvantaError& error,
                                             const boost::source_location& location);

}  // namespace tallyglass::broker

template <>
struct fmt::formatter<tallyglass::broker::QuorvantaError> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const tallyglass::broker::QuorvantaError& e, Context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
