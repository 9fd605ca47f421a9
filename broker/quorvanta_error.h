// quorvanta_error.h: QuorvantaError, the error value of the broker layer.
//
// A tagged union of eleven variants. The broker layer itself only ever builds RabbitMQError,
// whose text names the failed step and ends with its cause ("Failed to declare queue q: ...");
// the other variants exist for the services that share this layer. Display texts:
//
//   auto e = tallyglass::broker::QuorvantaError::rabbitmq("Failed to connect: refused");
//   e.to_string();    // "RabbitMQ error: Failed to connect: refused"
//   e.debug_string(); // "RabbitMQError(\"Failed to connect: refused\")"
//   e.cause();        // std::nullopt: only SerializationError, TomlError and IoError have one
//
// Callers outside the layer turn it into the program's general error with to_error(), which
// keeps the Display text as the message and the wrapped error (if any) as its cause.
#pragma once

#include <fmt/format.h>

#include <boost/assert/source_location.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tallyglass::broker {

class QuorvantaError {
 public:
  // The variants, in declaration order; each owns its payload.
  struct ConfigError {
    std::string message;
  };
  struct RabbitMQError {
    std::string message;
  };
  struct WebSocketError {
    std::string message;
  };
  // SerializationError wraps a JSON reader or writer error, kept as its message.
  struct SerializationError {
    std::string message;
  };
  // TomlError wraps a TOML parse error, kept as its message.
  struct TomlError {
    std::string message;
  };
  // IoError wraps an operating-system I/O error.
  struct IoError {
    std::error_code code;
  };
  struct AsyncError {
    std::string message;
  };
  struct HealthCheckError {
    std::string message;
  };
  struct ProcessingError {
    std::string message;
  };
  struct ChannelError {
    std::string message;
  };
  struct Other {
    std::string message;
  };

  using Variant =
      std::variant<ConfigError, RabbitMQError, WebSocketError, SerializationError, TomlError,
                   IoError, AsyncError, HealthCheckError, ProcessingError, ChannelError, Other>;

  // An Other("unknown error"); exists for the containers that need a default value.
  QuorvantaError() : value_(Other{"unknown error"}) {}

  // Any variant converts implicitly: `QuorvantaError e = QuorvantaError::Other{"x"};`
  template <class V>
  requires std::is_constructible_v<Variant, V&&> QuorvantaError(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit on purpose

  // rabbitmq builds the one variant this layer produces.
  static QuorvantaError rabbitmq(std::string message) {
    return QuorvantaError(RabbitMQError{std::move(message)});
  }

  const Variant& value() const { return value_; }
  // index is the variant's position in the declaration order (0 for ConfigError).
  std::size_t index() const { return value_.index(); }
  // variant_name is the variant's name, as the debug rendering prints it.
  const char* variant_name() const;

  // to_string is the Display text ("RabbitMQ error: ...").
  std::string to_string() const;
  // debug_string is the variant name with the payload in parentheses.
  std::string debug_string() const;
  // cause is the wrapped error's message for SerializationError, TomlError and IoError, and
  // nothing for every other variant.
  std::optional<std::string> cause() const;

  // message is the payload as text (the string itself, or the wrapped error's message).
  std::string message() const;

  // to_error converts to the program's general error: the Display text as the message, over
  // the wrapped error's message when there is one.
  Error to_error() const;

  friend bool operator==(const QuorvantaError& a, const QuorvantaError& b) {
    return a.to_string() == b.to_string() && a.index() == b.index();
  }

 private:
  Variant value_;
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
