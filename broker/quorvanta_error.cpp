#include "broker/quorvanta_error.h"

namespace tallyglass::broker {
namespace {

struct Names {
  const char* variant;
  const char* display;  // template with one placeholder
};

// Indexed like QuorvantaError::Variant.
constexpr Names kNames[] = {
    {"ConfigError", "Configuration error: {}"},
    {"RabbitMQError", "RabbitMQ error: {}"},
    {"WebSocketError", "WebSocket error: {}"},
    {"SerializationError", "Serialization error: {}"},
    {"TomlError", "TOML parse error: {}"},
    {"IoError", "IO error: {}"},
    {"AsyncError", "Async error: {}"},
    {"HealthCheckError", "Health check failed: {}"},
    {"ProcessingError", "Message processing error: {}"},
    {"ChannelError", "Channel error: {}"},
    {"Other", "Unknown error: {}"},
};
static_assert(std::size(kNames) == std::variant_size_v<QuorvantaError::Variant>);

}  // namespace

const char* QuorvantaError::variant_name() const { return kNames[value_.index()].variant; }

std::string QuorvantaError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, IoError>) {
          return v.code.message();
        } else {
          return v.message;
        }
      },
      value_);
}

std::string QuorvantaError::to_string() const {
  return fmt::format(fmt::runtime(kNames[value_.index()].display), message());
}

std::string QuorvantaError::debug_string() const {
  if (const auto* io = std::get_if<IoError>(&value_)) {
    return fmt::format("IoError({}: {})", io->code.category().name(), io->code.value());
  }
  return fmt::format("{}({:?})", variant_name(), message());
}

std::optional<std::string> QuorvantaError::cause() const {
  switch (value_.index()) {
    case 3:  // SerializationError
    case 4:  // TomlError
    case 5:  // IoError
      return message();
    default:
      return std::nullopt;
  }
}

Error QuorvantaError::to_error() const {
  if (auto inner = cause()) return Error::wrap(to_string(), Error(*inner));
  return Error(to_string());
}

void throw_exception_from_error(const QuorvantaError& error, const boost::source_location&) {
  throw ErrorException(error.to_error());
}

}  // namespace tallyglass::broker
