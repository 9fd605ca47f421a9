#include "base/url_redaction.h"

#include <algorithm>

#include <functional>

namespace tallyglass {
namespace {

// find_api_key is the offset of the first api_key parameter of the URL's query (of its name),
// or npos when there is none; with_value: the first one that has a value ("api_key=...").
std::size_t find_api_key(std::string_view url, bool with_value = false) {
  std::size_t query = url.find('?');
  std::size_t fragment = url.find('#');
  if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) {
    return std::string_view::npos;
  }
  std::size_t start = query + 1;
  while (start <= url.size()) {
    std::size_t end = url.find_first_of("&#", start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view param = url.substr(start, end - start);
    std::string_view name = param.substr(0, param.find('='));
    if (name == "api_key" && (!with_value || name.size() < param.size())) return start;
    if (end >= url.size() || url[end] == '#') break;
    start = end + 1;
  }
  return std::string_view::npos;
}

constexpr std::string_view kSpaces = " \t";

// starts_with_scheme is true when text starts with a URL scheme and "://" ("amqps://...").
bool starts_with_scheme(std::string_view text) {
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_letter(text[0])) return false;
  std::size_t i = 1;
  while (i < text.size() && (is_letter(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return text.substr(i).starts_with("://");
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

}  // namespace

std::vector<std::string_view> split_url_list(std::string_view text) {
  std::vector<std::string_view> urls;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); comma != std::string_view::npos;
       comma = text.find(',', comma + 1)) {
    const std::size_t next = text.find_first_not_of(kSpaces, comma + 1);
    if (next == std::string_view::npos) break;
    if (!starts_with_scheme(text.substr(next))) continue;
    urls.push_back(trim_spaces(text.substr(start, comma - start)));
    start = next;
  }
  if (urls.empty()) return {text};
  urls.push_back(trim_spaces(text.substr(start)));
  return urls;
}

namespace {
// non_numeric_port: in a list of URLs, an authority without an '@' whose text after its ':' is
// not a port number may be "user:password" whose '@' and host a comma cut off into what reads as
// the next URL, so that text is taken for a password. An IPv6 literal's colons are not.
std::optional<UrlSpan> non_numeric_port(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#@", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  if (authority_end < url.size() && url[authority_end] == '@') return std::nullopt;
  const std::string_view authority = url.substr(start, authority_end - start);
  std::size_t from = 0;
  if (!authority.empty() && authority.front() == '[') {
    from = authority.find(']');
    if (from == std::string_view::npos) return std::nullopt;
  }
  const auto colon = authority.find(':', from);
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
  const std::string_view port = authority.substr(colon + 1);
  const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return std::nullopt;
  return UrlSpan{start + colon + 1, start + authority.size()};
}

// list_item_doubt: what a list's item may hold of a password that a comma cut away from its
// other half: after a ':' that no port number follows, or, with an '@' past the authority and no
// ':' before it, everything between "://" and that '@'.
std::optional<UrlSpan> list_item_doubt(std::string_view url) {
  if (auto port = non_numeric_port(url)) return port;
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) return std::nullopt;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < authority_end) return std::nullopt;
  return UrlSpan{start, at};
}
}  // namespace

std::string redact_url_list_passwords(std::string_view text) {
  const auto urls = split_url_list(text);
  if (urls.size() == 1) return redact_url_password(text);
  std::string shown;
  for (std::string_view url : urls) {
    if (!shown.empty()) shown += ", ";
    const auto port = find_url_password(url) ? std::nullopt : list_item_doubt(url);
    if (!port) {
      shown += redact_url_password(url);
      continue;
    }
    shown += url.substr(0, port->begin);
    shown += "***";
    shown += url.substr(port->end);
  }
  return shown;
}

std::string redact_api_key(std::string_view url) {
  std::size_t at = find_api_key(url);
  if (at == std::string_view::npos) return std::string(url);
  // Drop the separator before the parameter too ('?' when it was the first one).
  return std::string(url.substr(0, at - 1));
}

std::string mask_api_key(std::string_view url) {
  // A parameter named api_key without a value holds no key: the first one with a value is masked.
  std::size_t at = find_api_key(url, /*with_value=*/true);
  constexpr std::string_view kName = "api_key=";
  if (at == std::string_view::npos || url.substr(at, kName.size()) != kName) return std::string(url);
  std::string masked(url.substr(0, at + kName.size()));
  masked += "***";
  return masked;
}


std::optional<UrlSpan> find_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(start, authority_end - start);
  // The user information ends at the last "@" of the authority; a password may itself hold an
  // unencoded "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) return std::nullopt;  // no password, or a port
    return UrlSpan{start + colon + 1, start + at};
  }
  // No "@" in the authority, but one later: the user name or the password may hold one of
  // "/?#", so what lies between the first ':' after "://" and the last '@' may be a password.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < authority_end) return std::nullopt;
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return UrlSpan{colon + 1, at};
}

bool shows_password(std::string_view url, std::string_view part) {
  const auto password = find_url_password(url);
  if (!password || part.empty()) return false;
  // std::less orders any two pointers, also when part does not point into url.
  const std::less<const char*> before;
  const char* first = part.data();
  if (before(first, url.data()) || before(url.data() + url.size(), first + part.size())) return false;
  const auto begin = static_cast<std::size_t>(first - url.data());
  return begin < password->end && begin + part.size() > password->begin;
}

std::string redact_url_password(std::string_view url) {
  const auto password = find_url_password(url);
  if (!password) return std::string(url);
  std::string redacted(url.substr(0, password->begin));
  redacted += "***";
  redacted += url.substr(password->end);
  return redacted;
}

// first_key_separator is the offset of the '?' or '&' before the first "api_key" parameter
// anywhere in the URL (also inside what may be a password, or after a '#'), or npos.
std::size_t first_key_separator(std::string_view url) {
  constexpr std::string_view kName = "api_key";
  for (std::size_t at = url.find(kName); at != std::string_view::npos; at = url.find(kName, at + 1)) {
    const std::size_t after = at + kName.size();
    const bool ends = after == url.size() || url[after] == '=' || url[after] == '&' || url[after] == '#';
    if (at > 0 && (url[at - 1] == '?' || url[at - 1] == '&') && ends) return at - 1;
  }
  return std::string_view::npos;
}

std::string redact_url(std::string_view url) {
  // The password and the key are found in the URL as given: redacting one first could hide
  // the '?' that tells where the other begins ("wss://u:pw?x@&api_key=K"). What follows the
  // key's parameter is dropped with it, and a key inside what may be a password ends the text
  // there.
  const auto password = find_url_password(url);
  const std::size_t cut = first_key_separator(url);
  if (cut == std::string_view::npos) return redact_url_password(url);
  if (!password || cut < password->begin) return std::string(url.substr(0, cut));
  std::string redacted(url.substr(0, password->begin));
  redacted += "***";
  if (cut > password->end) redacted += url.substr(password->end, cut - password->end);
  return redacted;
}

}  // namespace tallyglass
