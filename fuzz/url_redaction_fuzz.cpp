// Fuzz target: every reader of a URL the program is given (WebSocket, QUIC, broker) and every
// text that shows one (the redactions behind the banner, the log lines and the errors, the
// banner itself, the readers' errors): a password or API key planted in the URL is never shown.
//
// The input is NUL-separated parts: a choice of scheme (its first byte), the user, the text
// before and after the planted password, the rest of the URL after its one '@', and the text
// before and after the planted key. The scheme byte also says whether a key is attached and
// whether the URL has the password: SCHEME://USER:BEFORE<password>AFTER@REST, or SCHEME://REST. Whatever else the URL holds, what stands between
// "://" and its '@' is the user information, so the password must not be shown whether or not
// the URL can be read. Parts that contain '@' or either planted text (also once
// percent-decoded) would make that ambiguous and are passed over.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/startup.h"
#include "base/url_redaction.h"
#include "broker/amqp_url.h"
#include "config/config.h"
#include "fuzz/checks.h"
#include "sources/quic_url.h"
#include "sources/websocket_url.h"

using namespace tallyglass;

namespace {

constexpr std::string_view kPassword = "Hx7pW9";
constexpr std::string_view kKey = "Kq3zR8";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool holds_secret(std::string_view text) {
  return text.find(kPassword) != text.npos || text.find(kKey) != text.npos;
}

void check_not_shown(std::string_view text, std::string_view what, bool password = true, bool key = true) {
  if (password && text.find(kPassword) != text.npos) fuzz::fail(std::string(what) + " shows the password", text);
  if (key && text.find(kKey) != text.npos) fuzz::fail(std::string(what) + " shows the API key", text);
}

// check_redactions: the redactions of a URL without a key hide its password.
void check_redactions(std::string_view url) {
  check_not_shown(redact_url_password(url), "redact_url_password");
  check_not_shown(redact_url(url), "redact_url");
  check_not_shown(broker::redact_amqp_url(url), "redact_amqp_url");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 7) {
    const std::size_t end = input.find('\0');
    parts.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  parts.resize(7);
  for (std::string_view part : parts) {
    if (part.find('@') != part.npos || holds_secret(part) || holds_secret(percent_decoded(part))) return 0;
  }
  const unsigned choice = parts[0].empty() ? 0 : static_cast<unsigned char>(parts[0][0]);
  constexpr std::string_view kSchemes[] = {"amqp", "amqps", "ws", "wss", "quic"};
  const std::string scheme = choice % 6 < 5 ? std::string(kSchemes[choice % 6]) : std::string(parts[0].substr(1));
  const bool with_key = (choice & 0x80) != 0;
  const bool with_password = (choice & 0x40) == 0;

  const std::string url =
      scheme + "://" +
      (with_password ? std::string(parts[1]) + ":" + std::string(parts[2]) + std::string(kPassword) +
                           std::string(parts[3]) + "@"
                     : std::string()) +
      std::string(parts[4]);
  std::optional<std::string> key;
  if (with_key) key = std::string(parts[5]) + std::string(kKey) + std::string(parts[6]);
  const std::optional<std::string> effective = effective_websocket_url(url, key);

  check_redactions(url);
  check_not_shown(redact_url_password(*effective), "redact_url_password", true, false);
  check_not_shown(redact_url(*effective), "redact_url");
  // redact_api_key only takes the key out: every text that shows a URL applies it after
  // redact_url_password (as redact_url does), so its own result may hold the password.
  // mask_api_key shows request targets, which hold no password.
  const bool websocket = !scheme.starts_with("amqp") && scheme != "quic";
  check_not_shown(redact_api_key(*effective), "redact_api_key", false);
  check_not_shown(mask_api_key(*effective), "mask_api_key", false);

  if (auto ws = parse_websocket_url(*effective); !ws) {
    check_not_shown(ws.error().full_text(), "the WebSocket URL error");
  }
  if (auto quic = split_quic_url(url); !quic) check_not_shown(quic.error().full_text(), "the QUIC URL error");
  if (auto amqp = broker::parse_amqp_url(url); !amqp) check_not_shown(amqp.error(), "the broker URL error");

  // The banner, for the source this URL is given to.
  Config config;
  Args args;
  if (!websocket && scheme != "quic") {
    config.rabbitmq.url = url;
  } else if (scheme == "quic") {
    args.protocol = "quic";
    args.quic_url = url;
    args.api_key = key;
  } else {
    args.websocket_url = url;
    args.api_key = key;
  }
  const std::string banner = banner_text(args.config, plan_startup(config, args), config.rabbitmq.url);
  fuzz::check_shown_text(banner, "banner");
  // A broker text that reads as a list (a comma, then another URL) is several URLs, each used as
  // it stands: the planted text is then a password only where it lies in the user information
  // of one of them (between its "://" and its last '@') after a ':', and must then not be shown;
  // with no ':' before it there it is part of a user name.
  bool password_in_use = true;
  if (const auto items = split_url_list(config.rabbitmq.url); items.size() > 1) {
    password_in_use = false;
    for (std::string_view item : items) {
      const auto scheme_end = item.find("://");
      const auto at = item.rfind('@');
      if (scheme_end == item.npos || at == item.npos || at < scheme_end + 3) continue;
      const std::string_view user_information = item.substr(scheme_end + 3, at - scheme_end - 3);
      const auto planted = user_information.find(kPassword);
      if (planted != item.npos && user_information.substr(0, planted).find(':') != item.npos) {
        password_in_use = true;
      }
    }
  }
  check_not_shown(banner, "the banner", password_in_use);
  return 0;
}
