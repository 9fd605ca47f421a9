/*
 * Puts a QUIC front end on the feed's content. The option values are gathered into one shared
 * struct, which run_quic later turns into a certificate, a server and a signal-driven run that
 * ends in an exit status. For each connection the server starts the coroutine made by
 * quic_feed_script: it reads one authentication line, answers it, and then paces the content
 * through a small adapter over the session. The count of accepted clients and the send stamps are
 * shared by all sessions.
 */
#include "tools/feed/quic_feed.h"

#include "tools/feed/certificate_authority.h"
#include "tools/feed/message_sink.h"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tallyglass::feed {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kOkLine = "{\"status\":\"ok\"}\n";
constexpr std::string_view kRefusedLine = "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";

// Reads the key of an authentication line; nothing when the line is not one.
std::optional<std::string> auth_key(const std::string& line) {
  // The line comes without its newline and is parsed by length. Anything but an object whose
  // "action" is the string "auth" and whose "api_key" is a string gives nothing:
  // {"action":"auth","api_key":"k1"} yields k1, while an api_key of 7 yields nothing.
  rapidjson::Document document;
  document.Parse(line.data(), line.size());
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  auto action = document.FindMember("action");
  auto key = document.FindMember("api_key");
  // The order matters: each MemberEnd test must come before the iterator it guards is
  // dereferenced.
  if (action == document.MemberEnd() || !action->value.IsString() ||
      std::string_view(action->value.GetString(), action->value.GetStringLength()) != "auth" ||
      key == document.MemberEnd() || !key->value.IsString()) {
    return std::nullopt;
  }
  return std::string(key->value.GetString(), key->value.GetStringLength());
}

// One QUIC connection as a receiver of the paced stream: a unidirectional stream per message.
class QuicSink final : public MessageSink {
 public:
  explicit QuicSink(QuicSession& session) : session_(session) {}
  asio::awaitable<bool> send(std::string_view message) override {
    // May suspend for long: the session holds a send back while 4 MiB or more is queued or
    // unacknowledged, or while the client grants no new stream. False means the message was not
    // accepted or the connection has ended.
    co_return co_await session_.send_message(message);
  }
  asio::awaitable<void> wait_closed() override { co_await session_.wait_closed(); }
  bool is_open() const override { return session_.is_open(); }

 private:
  // Not owned: the session must outlive the sink.
  QuicSession& session_;
};

struct QuicOptions {
  std::string listen;
  std::string cert;
  std::string key;
  std::string api_key;
  std::string send_stamps;
  ContentOptions content;
};

// ThrowAwayFolder removes the temporary folder of the throw-away authority's certificate, with
// what is in it, when the feed ends: after a normal end, an error, SIGINT or SIGTERM alike.
struct ThrowAwayFolder {
  std::string path;
  ThrowAwayFolder() = default;
  // A copy would remove the folder at its own end, while the other one still needs it.
  ThrowAwayFolder(const ThrowAwayFolder&) = delete;
  ThrowAwayFolder& operator=(const ThrowAwayFolder&) = delete;
  ~ThrowAwayFolder() {
    if (path.empty()) return;
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Makes a throw-away authority and a certificate for the loopback addresses and `host`; writes
// the authority's certificate (only that: its key never leaves memory) into a new temporary
// folder, which `folder` removes at the end, and returns that file's path.
std::optional<std::string> make_identity(const std::string& host, TlsIdentity& identity,
                                         ThrowAwayFolder& folder) {
  auto authority = CertificateAuthority::create("tallyglass-feed throw-away CA");
  std::vector<std::string> ips{"127.0.0.1", "::1"};
  std::vector<std::string> names{"localhost"};
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    names.push_back(host);
  } else if (!address.is_unspecified() && !address.is_loopback()) {
    ips.push_back(host);
  }
  identity = authority.issue(ips, names);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallyglass-feed-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (::mkdtemp(dir.data()) == nullptr) {
    print_line(fmt::format("cannot create a temporary folder: {}", std::strerror(errno)));
    return std::nullopt;
  }
  // Recorded before the file is written, so that the folder is removed even if a later step fails.
  folder.path = dir.data();
  std::string path = std::string(dir.data()) + "/ca.pem";
  std::ofstream(path, std::ios::binary) << authority.certificate_pem();
  print_line(fmt::format("no --cert given: serving a new certificate for {}, {} signed by a throw-away CA; "
                         "clients trust it with",
                         fmt::join(ips, ", "), fmt::join(names, ", ")));
  std::fprintf(stderr, "  SSL_CERT_FILE=%s\n", path.c_str());
  return path;
}

// A close by the client is observed as Closed and then as Ended; printing only the latter gives
// one line per ending.
std::optional<std::string> quic_event_line(const QuicPeerEvent& event) {
  switch (event.kind) {
    case QuicPeerEvent::Kind::Connected:
      return std::string("QUIC client connected");
    case QuicPeerEvent::Kind::Ended:
      return fmt::format("QUIC connection ended ({})", event.text);
    default:
      return std::nullopt;
  }
}

// Returns 2 for a malformed --listen, 1 when a step of the setup fails, and otherwise what
// finish_stamps makes of the run's status.
int run_quic(const QuicOptions& options) {
  auto address = parse_listen(options.listen);
  if (!address) {
    print_line(fmt::format("--listen must be HOST:PORT, got '{}'", options.listen));
    return 2;
  }
  auto content = load_content(options.content);
  if (!content) return 1;

  // Signals are taken from here on, so that the throw-away folder made below is removed
  // whenever the feed is stopped.
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  ThrowAwayFolder folder;
  QuicServerOptions server_options;
  server_options.host = address->first;
  server_options.port = address->second;
  // Testing the certificate alone is enough, because set_up_quic makes --cert and --key require
  // each other.
  if (!options.cert.empty()) {
    if (auto error = read_text_file(options.cert, server_options.tls.certificate_chain_pem)) {
      print_line(*error);
      return 1;
    }
    if (auto error = read_text_file(options.key, server_options.tls.private_key_pem)) {
      print_line(*error);
      return 1;
    }
  } else if (!make_identity(server_options.host, server_options.tls, folder)) {
    return 1;
  }

  std::unique_ptr<SendStamps> opened;
  if (!open_requested_stamps(options.send_stamps, opened)) return 1;
  std::shared_ptr<SendStamps> stamps = std::move(opened);

  std::optional<std::string> key;
  // An empty option becomes no key at all, which the script takes as accepting any key.
  if (!options.api_key.empty()) key = options.api_key;
  QuicFeedServer server(io.get_executor(), server_options, quic_feed_script(*content, key, stamps),
                        [](const QuicPeerEvent& event) {
                          if (auto line = quic_event_line(event)) print_progress(*line);
                        });
  if (auto error = server.start()) {
    print_line(*error);
    return 1;
  }
  bool ipv6 = server_options.host.find(':') != std::string::npos;
  print_line(fmt::format("serving quic://{}:{} ({})",
                         ipv6 ? "[" + server_options.host + "]" : server_options.host,
                         server.port(), describe_content(*content)));
  int status = run_until_signal(io, signals, [&server] { server.stop(); });
  return finish_stamps(stamps.get(), status);
}

}  // namespace

QuicSessionScript quic_feed_script(FeedContent content, std::optional<std::string> api_key,
                                   std::shared_ptr<SendStamps> stamps) {
  // Held by pointer because an atomic cannot be copied, and copies of the script must go on
  // sharing one count.
  auto connections = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The coroutine reads its captures from the lambda object itself, so that object must outlive
  // each session. The server's State stores it, and every connection holds the State.
  return [content = std::move(content), api_key, connections, stamps](QuicSession& session)
             -> asio::awaitable<void> {
    auto line = co_await session.read_line();
    if (!line) co_return;
    auto key = auth_key(*line);
    // A line that is not an authentication line is refused even when no key is set.
    if (!key || (api_key && *key != *api_key)) {
      // send_control writes its packets at once, so the refusal goes out ahead of the close below.
      co_await session.send_control(kRefusedLine);
      session.close(1, "authentication failed");
      co_return;
    }
    if (!co_await session.send_control(kOkLine)) co_return;
    // Counted only after the reply was accepted, so refused clients take no number and the first
    // one served is 1.
    const std::uint32_t connection = ++*connections;
    if (stamps) {
      // Set before the first message, since stream ends written without an observer are not noted.
      // The number comes from the stream id divided by four: ids 3, 7 and 11 are messages 0, 1 and
      // 2.
      session.on_sent([stamps, connection](std::uint64_t message) {
        stamps->record(connection, message);
      });
    }
    QuicSink sink(session);
    co_await pace_messages(sink, content, connection);
  };
}

FeedCommand set_up_quic(CLI::App& app) {
  // Shared because parsing fills these fields after this function has returned, and both callbacks
  // below read them later still.
  auto options = std::make_shared<QuicOptions>();
  CLI::App* command = app.add_subcommand("quic", "Serve the alert stream over QUIC");
  command->add_option("--listen", options->listen, "Address and port to listen on, HOST:PORT (port 0: any)")
      ->required();
  auto* cert = command->add_option("--cert", options->cert, "PEM certificate chain (default: a new one)")
                   ->check(CLI::ExistingFile);
  auto* key = command->add_option("--key", options->key, "PEM private key of the certificate")
                  ->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  command->add_option("--api-key", options->api_key,
                      "Refuse clients whose authentication line has another key");
  command->add_option("--send-stamps", options->send_stamps,
                      "Write a line per message sent: CONNECTION MESSAGE CLOCK_MONOTONIC_NS");
  add_content_options(*command, options->content);
  return {command, [options] { check_content_options(options->content); },
          [options] { return run_quic(*options); }};
}

}  // namespace tallyglass::feed
