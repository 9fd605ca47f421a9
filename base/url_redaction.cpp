#include "base/url_redaction.h"

namespace tallyglass {
namespace {

// find_api_key is the offset of the first api_key parameter of the URL's query (of its name),
// or npos when there is none.
std::size_t find_api_key(std::string_view url) {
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
    if (name == "api_key") return start;
    if (end >= url.size() || url[end] == '#') break;
    start = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string redact_api_key(std::string_view url) {
  std::size_t at = find_api_key(url);
  if (at == std::string_view::npos) return std::string(url);
  // Drop the separator before the parameter too ('?' when it was the first one).
  return std::string(url.substr(0, at - 1));
}

std::string mask_api_key(std::string_view url) {
  std::size_t at = find_api_key(url);
  constexpr std::string_view kName = "api_key=";
  if (at == std::string_view::npos || url.substr(at, kName.size()) != kName) return std::string(url);
  std::string masked(url.substr(0, at + kName.size()));
  masked += "***";
  return masked;
}

std::string redact_url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The user information ends at the last "@" of the authority; a password
  // may itself hold an unencoded "@".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::size_t password_start = authority_start + colon + 1;
  std::size_t password_end = authority_start + at;
  std::string redacted(url.substr(0, password_start));
  redacted += "***";
  redacted += url.substr(password_end);
  return redacted;
}

std::string redact_url(std::string_view url) { return redact_api_key(redact_url_password(url)); }

}  // namespace tallyglass
