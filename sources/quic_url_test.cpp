#include "sources/quic_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

// A QUIC URL with user information is never usable, but its password must not reach the error
// that says so (the source logs it on every attempt).
TEST(QuicUrl, ErrorsNeverShowAPassword) {
  const struct {
    std::string url;
    Error error;
  } cases[] = {
      {"quic://u:s3cret@alerts.internal",
       Error::wrap("Invalid port", Error("invalid digit found in string"))},
      {"quic://alerts.internal:x1", Error::wrap("Invalid port 'x1'", Error("invalid digit found in string"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto split = split_quic_url(c.url);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error(), c.error);
  }
  EXPECT_EQ(resolution_failure("u:s3cret@alerts.internal", "Name or service not known"),
            Error::wrap("DNS resolution failed for 'u:***@alerts.internal'", Error("Name or service not known")));
  EXPECT_EQ(no_addresses("u:s3cret@alerts.internal"), Error("No addresses found for 'u:***@alerts.internal'"));
  EXPECT_EQ(resolution_failure("alerts.internal", "x"),
            Error::wrap("DNS resolution failed for 'alerts.internal'", Error("x")));
}

}  // namespace
}  // namespace tallyglass
