/*
 * Pins the exact texts of QuorvantaError and the way broker_reply_name reads a reply name out of
 * an error text. The pool chooses between failing, re-creating and migrating by that name, so a
 * change of wording that hides it would change what the pool does, not only what it logs.
 */
#include "broker/quorvanta_error.h"

#include <gtest/gtest.h>

#include "broker/amqp_connection.h"

namespace tallyglass::broker {
namespace {

TEST(QuorvantaError, DisplaysTheRabbitMQVariant) {
  auto rabbit = QuorvantaError::rabbitmq("Failed to connect: \"refused\"");
  EXPECT_EQ(rabbit.variant_name(), std::string("RabbitMQError"));
  EXPECT_EQ(rabbit.to_string(), "RabbitMQ error: Failed to connect: \"refused\"");
  EXPECT_EQ(fmt::format("{}", rabbit), "RabbitMQ error: Failed to connect: \"refused\"");
  // The debug form escapes the payload, so the inner quotes appear with backslashes here but bare
  // in the display text above.
  EXPECT_EQ(rabbit.debug_string(), R"(RabbitMQError("Failed to connect: \"refused\""))");
  EXPECT_EQ(rabbit.cause(), nullptr);
  Error plain = rabbit.to_error();
  EXPECT_EQ(plain.message(), "RabbitMQ error: Failed to connect: \"refused\"");
  // An error built from text alone has no cause to pass on, so the general error has none either.
  EXPECT_TRUE(plain.causes().empty());

  // Nested texts, as the pool builds them for a failed slot replacement.
  auto inner = QuorvantaError::rabbitmq("Failed to create channel: closed");
  // The inner display text is embedded whole, which is why the expected text carries the "RabbitMQ
  // error: " prefix twice.
  auto outer = QuorvantaError::rabbitmq(
      fmt::format("Failed to create replacement channel for slot {}: {}", 0, inner.to_string()));
  EXPECT_EQ(outer.to_string(),
            "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: "
            "Failed to create channel: closed");
}

TEST(QuorvantaError, KeepsTheClientsErrorAsItsCauseWithTheSameText) {
  const Error refusal("NOT_FOUND - no queue 'q' in vhost 'v' (reply 404 to basic.consume)");
  auto wrapped = QuorvantaError::rabbitmq("Failed to start consuming", refusal);
  EXPECT_EQ(wrapped.to_string(),
            "RabbitMQ error: Failed to start consuming: NOT_FOUND - no queue 'q' in vhost 'v' "
            "(reply 404 to basic.consume)");
  // Equality compares the message alone: the left side holds a cause and the right side has none,
  // yet they are equal.
  EXPECT_EQ(wrapped, QuorvantaError::rabbitmq(
                         "Failed to start consuming: NOT_FOUND - no queue 'q' in vhost 'v' "
                         "(reply 404 to basic.consume)"));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(*wrapped.cause(), refusal);
  // The name is read from the cause's own message, without the "Failed to start consuming" context
  // in front of it.
  EXPECT_EQ(broker_reply_name(*wrapped.cause()), "NOT_FOUND");
  EXPECT_EQ(wrapped.to_error().message(), wrapped.to_string());
}

TEST(BrokerReplyName, ReadsTheNameTheBrokerPutFirst) {
  struct Case {
    std::string text;
    std::string name;
  };
  // The name may open the text or follow a prefix that ends in a colon, as in the login and
  // closed-channel cases. Texts without a reply name give an empty string, even one with capitals
  // and a dash such as "NOT a reply - at all".
  const Case cases[] = {
      {"NOT_FOUND - no queue 'q' in vhost 'v' (reply 404 to queue.declare)", "NOT_FOUND"},
      {"PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue 'q' in vhost 'v': "
       "received the value '5000' of type 'long' but current is none (reply 406 to "
       "queue.declare)",
       "PRECONDITION_FAILED"},
      {"RESOURCE_LOCKED - cannot obtain exclusive access to locked queue 'q' (reply 405 to "
       "basic.consume)",
       "RESOURCE_LOCKED"},
      {"cannot log in to 127.0.0.1:5672 as 'guest': ACCESS_REFUSED - Login was refused (reply "
       "403)",
       "ACCESS_REFUSED"},
      {"the channel is closed: NOT_FOUND - no exchange 'x' in vhost 'v' (reply 404 to "
       "queue.bind)",
       "NOT_FOUND"},
      {"connection closed by the broker: CONNECTION_FORCED - closed via management plugin "
       "(reply 320)",
       "CONNECTION_FORCED"},
      {"cannot connect to 127.0.0.1:1: a socket error occurred", ""},
      {"queue.declare failed: a socket error occurred", ""},
      {"the call was cancelled", ""},
      {"NOT a reply - at all", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Puts the input text into the failure message, since the cases share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(broker_reply_name(Error(c.text)), c.name);
  }
}

}  // namespace
}  // namespace tallyglass::broker
