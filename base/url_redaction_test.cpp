#include "base/url_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

// The forms of a URL or request target with an api_key parameter, side by side.
TEST(UrlRedaction, ApiKeyDroppedOrMasked) {
  struct Case {
    std::string url;
    std::string dropped;  // redact_api_key
    std::string masked;   // mask_api_key
  };
  const Case cases[] = {
      {"/api/ws/alerts?api_key=s3cret", "/api/ws/alerts", "/api/ws/alerts?api_key=***"},
      {"/api/ws/alerts", "/api/ws/alerts", "/api/ws/alerts"},
      {"wss://h:443/p?x=1&api_key=k&y=2", "wss://h:443/p?x=1", "wss://h:443/p?x=1&api_key=***"},
      // A key holding '&' or '#' unencoded: everything after the name goes.
      {"/p?api_key=a&b#c", "/p", "/p?api_key=***"},
      // Only the parameter of that name counts.
      {"/p?xapi_key=1", "/p?xapi_key=1", "/p?xapi_key=1"},
      {"/api_key=1/p", "/api_key=1/p", "/api_key=1/p"},
      {"/p#?api_key=1", "/p#?api_key=1", "/p#?api_key=1"},
      // A name without a value shows nothing to hide.
      {"/p?api_key", "/p", "/p?api_key"},
      {"/p?api_key=", "/p", "/p?api_key=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_api_key(c.url), c.dropped);
    EXPECT_EQ(mask_api_key(c.url), c.masked);
  }
}

}  // namespace
}  // namespace tallyglass
