#include "broker/quorvanta_error.h"

#include <gtest/gtest.h>

namespace tallyglass::broker {
namespace {

TEST(QuorvantaError, DisplaysEachVariant) {
  using E = QuorvantaError;
  struct Case {
    QuorvantaError error;
    std::size_t index;
    std::string name, display;
  };
  const Case cases[] = {
      {E::ConfigError{"x"}, 0, "ConfigError", "Configuration error: x"},
      {E::RabbitMQError{"x"}, 1, "RabbitMQError", "RabbitMQ error: x"},
      {E::WebSocketError{"x"}, 2, "WebSocketError", "WebSocket error: x"},
      {E::SerializationError{"x"}, 3, "SerializationError", "Serialization error: x"},
      {E::TomlError{"x"}, 4, "TomlError", "TOML parse error: x"},
      {E::IoError{std::make_error_code(std::errc::connection_refused)}, 5, "IoError",
       "IO error: Connection refused"},
      {E::AsyncError{"x"}, 6, "AsyncError", "Async error: x"},
      {E::HealthCheckError{"x"}, 7, "HealthCheckError", "Health check failed: x"},
      {E::ProcessingError{"x"}, 8, "ProcessingError", "Message processing error: x"},
      {E::ChannelError{"x"}, 9, "ChannelError", "Channel error: x"},
      {E::Other{"x"}, 10, "Other", "Unknown error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.index(), c.index);
    EXPECT_EQ(c.error.variant_name(), c.name);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    // Only the wrapped-error variants have a cause.
    EXPECT_EQ(c.error.cause().has_value(), c.index >= 3 && c.index <= 5);
  }
}

TEST(QuorvantaError, DebugCauseAndConversion) {
  auto rabbit = QuorvantaError::rabbitmq("Failed to connect: \"refused\"");
  EXPECT_EQ(rabbit.debug_string(), R"(RabbitMQError("Failed to connect: \"refused\""))");
  EXPECT_FALSE(rabbit.cause());
  Error plain = rabbit.to_error();
  EXPECT_EQ(plain.message(), "RabbitMQ error: Failed to connect: \"refused\"");
  EXPECT_TRUE(plain.causes().empty());

  QuorvantaError io = QuorvantaError::IoError{std::make_error_code(std::errc::broken_pipe)};
  EXPECT_EQ(io.cause(), "Broken pipe");
  Error wrapped = io.to_error();
  EXPECT_EQ(wrapped.message(), "IO error: Broken pipe");
  EXPECT_EQ(wrapped.causes(), std::vector<std::string>{"Broken pipe"});

  // Nested texts, as the pool builds them for a failed slot replacement.
  auto inner = QuorvantaError::rabbitmq("Failed to create channel: closed");
  auto outer = QuorvantaError::rabbitmq(
      fmt::format("Failed to create replacement channel for slot {}: {}", 0, inner.to_string()));
  EXPECT_EQ(outer.to_string(),
            "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: "
            "Failed to create channel: closed");
}

}  // namespace
}  // namespace tallyglass::broker
