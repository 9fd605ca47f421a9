// url_redaction.h: the forms of a URL that may be shown or logged: without the password of its
// user information and without its api_key query parameter. Every place that shows or logs a
// URL (the banner, the sources' connecting lines, the feed) goes through these.
//
//   tallyglass::redact_url_password("amqp://user:secret@broker:5672/%2f");
//                  // "amqp://user:***@broker:5672/%2f"
//   tallyglass::redact_api_key("wss://alerts.example.com/api/ws?api_key=K");
//                  // "wss://alerts.example.com/api/ws"
//   tallyglass::redact_url(url);   // both
//   tallyglass::mask_api_key("/api/ws/alerts?api_key=K");   // "/api/ws/alerts?api_key=***"
//   tallyglass::split_url_list("amqp://u:a@h1/,amqp://u:b@h2/");  // {"amqp://u:a@h1/", "amqp://u:b@h2/"}
//   tallyglass::redact_url_list_passwords("amqp://u:a@h1/,amqp://u:b@h2/");
//                  // "amqp://u:***@h1/, amqp://u:***@h2/"
//
// A user name or a password may hold an unencoded '/', '?' or '#', which ends the authority
// early ("amqp://trader:s3cr/et@host", "amqp://desk/ops:s3cret@host"): when the authority holds
// no '@' and an '@' follows later in the URL, what lies between the first ':' after "://" and
// the last '@' is taken for a password too ("amqp://trader:***@host"). Such a URL seldom parses,
// so the errors that would quote a part of it check shows_password first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyglass {

// UrlSpan is a range of bytes of a URL: [begin, end).
struct UrlSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// find_url_password is where the password of the URL's user information lies (after its ':',
// up to the '@'), as described above; nullopt when the URL has none.
std::optional<UrlSpan> find_url_password(std::string_view url);

// shows_password is true when part, a view into url, holds a byte of the URL's password: such a
// part must not be quoted in an error.
bool shows_password(std::string_view url, std::string_view part);

// redact_url_password replaces the password of a URL's user information (find_url_password) with
// "***". URLs without a password are unchanged.
std::string redact_url_password(std::string_view url);

// redact_api_key returns the URL without its api_key query parameter. Everything from that
// parameter to the end of the URL is dropped: the key is appended without percent-encoding,
// so characters such as '&' or '#' inside it cannot be told apart from the URL's own.
std::string redact_api_key(std::string_view url);

// redact_url shows neither: the password replaced as above, and the URL cut before the first
// api_key parameter found anywhere in it (in doubt, also one after a '#' or inside what may be
// the password, where the text then ends).
std::string redact_url(std::string_view url);

// mask_api_key keeps the api_key parameter's name and shows "***" for its value and everything
// after it (for the same reason as above); a URL or request target without that parameter is
// unchanged. The feed shows its clients' request targets so: that a key was given is visible.
std::string mask_api_key(std::string_view url);

// split_url_list reads a text that names one URL or several separated by commas. A comma
// separates only where another URL follows it (spaces, then a scheme such as "amqp://"), so that
// a comma inside a URL, as a password may hold one, keeps that URL whole. Spaces around each URL
// of a list are dropped; a text without such a comma is one URL, returned as it stands.
std::vector<std::string_view> split_url_list(std::string_view text);

// redact_url_list_passwords is redact_url_password for each URL of split_url_list, joined with
// ", "; a text of one URL gives exactly what redact_url_password gives.
std::string redact_url_list_passwords(std::string_view text);

}  // namespace tallyglass
