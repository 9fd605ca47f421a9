#include "base/url_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // ... and does not hide a later one that has a value.
      {"/p?api_key&&r-&api_key=K", "/p", "/p?api_key&&r-&api_key=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_api_key(c.url), c.dropped);
    EXPECT_EQ(mask_api_key(c.url), c.masked);
  }
}

// The password of the user information, whether or not the rest of the URL can be read. Each
// case plants a secret; what may be shown never holds it.
TEST(UrlRedaction, PasswordMaskedWhetherOrNotTheUrlParses) {
  struct Case {
    std::string url;
    std::string shown;       // redact_url_password
    std::string secret = {};  // never in what is shown
  };
  const Case cases[] = {
      {.url = "amqp://user:secret@host:5672/%2f", .shown = "amqp://user:***@host:5672/%2f", .secret = "secret"},
      {.url = "amqps://user:p@ss@host/vh", .shown = "amqps://user:***@host/vh", .secret = "p@ss"},
      {.url = "amqp://:pw@host", .shown = "amqp://:***@host", .secret = "pw"},
      {.url = "ws://user:pw@host/p", .shown = "ws://user:***@host/p", .secret = "pw"},
      {.url = "ws://user:pw@[::1/p", .shown = "ws://user:***@[::1/p", .secret = "pw"},
      {.url = "quic://u:s3cret@host:4433", .shown = "quic://u:***@host:4433", .secret = "s3cret"},
      {.url = "u:s3cret@host:5672", .shown = "u:***@host:5672", .secret = "s3cret"},
      // An unencoded '/', '?' or '#' ends the authority early: up to the last '@' is hidden.
      {.url = "amqp://trader:s3cr/et@host", .shown = "amqp://trader:***@host", .secret = "s3cr"},
      {.url = "amqp://trader:s3cr?et@host/v", .shown = "amqp://trader:***@host/v", .secret = "s3cr"},
      {.url = "amqp://trader:s3cr#et@host", .shown = "amqp://trader:***@host", .secret = "s3cr"},
      {.url = "amqp://trader:1234/et@host", .shown = "amqp://trader:***@host", .secret = "1234"},
      {.url = "amqp://trader:a/b@c/d@host/v", .shown = "amqp://trader:***@host/v", .secret = "a/b@c/d"},
      // So may a user name: from the first ':' after "://" to the last '@' is hidden.
      {.url = "amqp://desk/ops:s3cret@host", .shown = "amqp://desk/ops:***@host", .secret = "s3cret"},
      {.url = "amqps://host'8443/r/prod?heartbeat=5:PW@", .shown = "amqps://host'8443/r/prod?heartbeat=5:***@",
       .secret = "PW"},
      // ... which hides a port, or a query's text, too when an '@' follows in the path or query:
      // in doubt, hidden.
      {.url = "ws://host:8080/alerts?mail=a@b", .shown = "ws://host:***@b"},
      {.url = "amqp://h/v?x=a:b@c", .shown = "amqp://h/v?x=a:***@c"},
      // Nothing that could be a password: unchanged.
      {.url = "amqp://user@host", .shown = "amqp://user@host"},
      {.url = "amqp://host:5672", .shown = "amqp://host:5672"},
      {.url = "ws://host/p@x", .shown = "ws://host/p@x"},
      {.url = "ws://h:1@", .shown = "ws://h:***@"},
      {.url = "", .shown = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url_password(c.url), c.shown);
    if (!c.secret.empty()) {
      EXPECT_EQ(redact_url_password(c.url).find(c.secret), std::string::npos);
      EXPECT_EQ(redact_url(c.url).find(c.secret), std::string::npos);
      // Every part of the URL that overlaps the secret counts as showing the password.
      const std::string_view url = c.url;
      const std::string_view part = url.substr(url.find(c.secret), c.secret.size());
      EXPECT_TRUE(shows_password(url, part));
      EXPECT_TRUE(shows_password(url, part.substr(part.size() - 1)));
      EXPECT_FALSE(shows_password(url, url.substr(0, url.find(':') + 1)));
    }
  }
}

// redact_url: neither the password nor the key.
TEST(UrlRedaction, NeitherPasswordNorKey) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"wss://u:pw@h/ws?api_key=K", "wss://u:***@h/ws"},
      // A key parameter inside what may be the password ends the text, since the key's end
      // cannot be told; one whose query begins inside the password is still found.
      {"ws://u:p?api_key=K@h/ws", "ws://u:***"},
      {"ws://h:80/ws?api_key=a@b", "ws://h:***"},
      {"wss://u:pw?t=1@&api_key=K", "wss://u:***@"},
      {"ws://h/ws#live&api_key=K", "ws://h/ws#live"},
      {"ws://h/ws?my_api_key=1&api_keys=2", "ws://h/ws?my_api_key=1&api_keys=2"},
      {"ws://h/ws?region=us&api_key=K#live", "ws://h/ws?region=us"},
      {"ws://h:8080/api/ws/alerts", "ws://h:8080/api/ws/alerts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

// A list of broker addresses: split only where another URL follows a comma, each password masked.
TEST(UrlRedaction, UrlListSplitAndEveryPasswordMasked) {
  struct Case {
    std::string text;
    std::vector<std::string> urls;  // split_url_list
    std::string shown;              // redact_url_list_passwords
  };
  const Case cases[] = {
      {.text = "amqp://u:one@h1:5672/v", .urls = {"amqp://u:one@h1:5672/v"}, .shown = "amqp://u:***@h1:5672/v"},
      {.text = "amqp://u:one@h1/,amqps://w:two@h2:5671/v",
       .urls = {"amqp://u:one@h1/", "amqps://w:two@h2:5671/v"},
       .shown = "amqp://u:***@h1/, amqps://w:***@h2:5671/v"},
      {.text = " amqp://h1 , amqp://u:two@h2 ,amqp://h3",
       .urls = {"amqp://h1", "amqp://u:two@h2", "amqp://h3"},
       .shown = "amqp://h1, amqp://u:***@h2, amqp://h3"},
      // A comma that no URL follows belongs to the URL: a password may hold one.
      {.text = "amqp://u:p,w@h1/", .urls = {"amqp://u:p,w@h1/"}, .shown = "amqp://u:***@h1/"},
      {.text = "amqp://u:p,w@h1/,amqp://u:x,y@h2/",
       .urls = {"amqp://u:p,w@h1/", "amqp://u:x,y@h2/"},
       .shown = "amqp://u:***@h1/, amqp://u:***@h2/"},
      // A password whose '@' and host stand after a comma that a URL follows: the list's first
      // URL then ends in what may be a password, which is hidden too.
      {.text = "amqps://u:s3cret, h://x@h2",
       .urls = {"amqps://u:s3cret", "h://x@h2"},
       .shown = "amqps://u:***, h://x@h2"},
      {.text = "amqp://[::1]:s3cret/v,amqp://h2",
       .urls = {"amqp://[::1]:s3cret/v", "amqp://h2"},
       .shown = "amqp://[::1]:***/v, amqp://h2"},
      {.text = "amqp://h1/,amqp://x/,s3cret@h2",
       .urls = {"amqp://h1/", "amqp://x/,s3cret@h2"},
       .shown = "amqp://h1/, amqp://***@h2"},
      // Port numbers, IPv6 literals, an empty port and a user name are no password.
      {.text = "amqp://u@h1/v,amqp://h2/v",
       .urls = {"amqp://u@h1/v", "amqp://h2/v"},
       .shown = "amqp://u@h1/v, amqp://h2/v"},
      {.text = "amqp://[::1]:5672/v,amqp://h2:5673,amqp://h3:",
       .urls = {"amqp://[::1]:5672/v", "amqp://h2:5673", "amqp://h3:"},
       .shown = "amqp://[::1]:5672/v, amqp://h2:5673, amqp://h3:"},
      // One URL stands as it is, spaces and a trailing comma included.
      {.text = "amqp://h1, ", .urls = {"amqp://h1, "}, .shown = "amqp://h1, "},
      {.text = "", .urls = {""}, .shown = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto urls = split_url_list(c.text);
    EXPECT_EQ(std::vector<std::string>(urls.begin(), urls.end()), c.urls);
    EXPECT_EQ(redact_url_list_passwords(c.text), c.shown);
    for (const char* secret : {"one", "two", "p,w", "x,y"}) {
      EXPECT_EQ(redact_url_list_passwords(c.text).find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace tallyglass
