/*
 * Serves paced feed content to WebSocket clients as a subcommand of a CLI11 application. Parsing
 * fills a shared options struct, from which run_ws builds the server, hands it a session script
 * and runs the event loop until a signal. For each connection the script starts a coroutine that
 * wraps the session in a sink and paces messages into it. Server events come back through an
 * observer that turns them into printed lines.
 */
#include "tools/feed/ws_command.h"

#include "base/url_redaction.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace tallyglass::feed {
namespace {

namespace asio = boost::asio;

// WebSocketSink is one accepted connection as a sink: a text message per message, runs of
// messages framed together (see FeedSession::send_texts).
class WebSocketSink final : public MessageSink {
 public:
  explicit WebSocketSink(FeedSession& session) : session_(session) {}
  asio::awaitable<bool> send(std::string_view message) override {
    return session_.send_text(message);
  }
  asio::awaitable<bool> send_all(std::span<const std::string> messages) override {
    return session_.send_texts(messages);
  }
  asio::awaitable<void> wait_closed() override { return session_.wait_closed(); }
  bool is_open() const override { return session_.is_open(); }

 private:
  // Not owned: the session must outlive the sink.
  FeedSession& session_;
};

// The content is taken by value so that it lives in the coroutine frame across suspensions. The
// session is only referenced and must stay alive until the coroutine ends, as must the sink held
// in the same frame.
asio::awaitable<void> serve_connection(FeedSession& session, FeedContent content,
                                       std::uint32_t seed) {
  WebSocketSink sink(session);
  co_await pace_messages(sink, std::move(content), seed);
}

struct WsOptions {
  std::string listen;
  std::string path = "/api/ws/alerts";
  std::string api_key;
  std::string tls_cert;
  std::string tls_key;
  ContentOptions content;
};

// Returns 2 for a malformed --listen or --path, and 1 when content, a TLS file or the server start
// fails; otherwise the result of run_until_signal.
int run_ws(const WsOptions& ws) {
  auto address = parse_listen(ws.listen);
  if (!address) {
    print_line(fmt::format("--listen must be HOST:PORT, got '{}'", ws.listen));
    return 2;
  }
  // The empty test must come first, since front() on an empty string is undefined.
  if (ws.path.empty() || ws.path.front() != '/') {
    print_line(fmt::format("--path must start with '/', got '{}'", ws.path));
    return 2;
  }
  auto content = load_content(ws.content);
  if (!content) return 1;

  FeedServerOptions options;
  options.host = address->first;
  options.port = address->second;
  options.path = ws.path;
  if (!ws.api_key.empty()) options.api_key = ws.api_key;
  if (!ws.tls_cert.empty()) {
    TlsIdentity identity;
    if (auto error = read_text_file(ws.tls_cert, identity.certificate_chain_pem)) {
      print_line(*error);
      return 1;
    }
    if (auto error = read_text_file(ws.tls_key, identity.private_key_pem)) {
      print_line(*error);
      return 1;
    }
    // Set only once both files are read, so a set tls means a full identity; the wss or ws scheme
    // printed below depends on it.
    options.tls = std::move(identity);
  }

  asio::io_context io(1);
  auto observer = [](const PeerEvent& event) {
    auto line = ws_event_line(event);
    if (!line) return;
    if (event.kind == PeerEvent::Kind::Failed) {
      print_line(*line);
    } else {
      print_progress(*line);
    }
  };
  FeedServer server(io.get_executor(), options, feed_script(*content), observer);
  if (auto error = server.start()) {
    print_line(*error);
    return 1;
  }
  const bool ipv6 = options.host.find(':') != std::string::npos;
  // The port comes from the started server rather than the options, because --listen may ask for
  // port 0.
  print_line(fmt::format("serving {}://{}:{}{} ({})", options.tls ? "wss" : "ws",
                         ipv6 ? "[" + options.host + "]" : options.host, server.port(),
                         options.path, describe_content(*content)));
  return run_until_signal(io, [&server] { server.stop(); });
}

}  // namespace

SessionScript feed_script(FeedContent content) {
  auto connections = std::make_shared<std::atomic<std::uint32_t>>(0);
  return [content = std::move(content), connections](FeedSession& session) {
    // The increment comes before the read, so the first connection gets seed 1 and the second 2.
    // Copies of the script share the counter through its pointer, and each connection gets its own
    // copy of the content.
    return serve_connection(session, content, ++*connections);
  };
}

std::optional<std::string> ws_event_line(const PeerEvent& event) {
  switch (event.kind) {
    case PeerEvent::Kind::Accepted:
      return fmt::format("client connected ({})", mask_api_key(event.text));
    case PeerEvent::Kind::Refused:
      return fmt::format("upgrade refused with HTTP {}", event.text);
    case PeerEvent::Kind::Ended:
      return fmt::format("connection ended ({})", event.text);
    case PeerEvent::Kind::Failed:
      return fmt::format("ERROR: the script of a connection failed: {}", event.text);
    // Other kinds give no line, and the observer in run_ws then prints nothing.
    default:
      return std::nullopt;
  }
}

FeedCommand set_up_ws(CLI::App& app) {
  // The options bind to these fields by reference and are written during parsing, after this
  // function has returned, so the returned callbacks share ownership to keep them alive.
  auto ws = std::make_shared<WsOptions>();
  CLI::App* command =
      app.add_subcommand("ws", "Serve the alert stream over WebSocket (ws or wss)");
  command
      ->add_option("--listen", ws->listen,
                   "Address and port to listen on, HOST:PORT (port 0: any)")
      ->required();
  command->add_option("--path", ws->path, "Path of the WebSocket endpoint")
      ->capture_default_str();
  command->add_option("--api-key", ws->api_key,
                      "Refuse upgrades without this api_key query parameter");
  auto* cert = command->add_option("--tls-cert", ws->tls_cert, "PEM certificate chain: serve wss")
                   ->check(CLI::ExistingFile);
  auto* key = command->add_option("--tls-key", ws->tls_key, "PEM private key of the certificate")
                  ->check(CLI::ExistingFile);
  // Either option without the other is a parse error, which lets run_ws test tls_cert alone.
  cert->needs(key);
  key->needs(cert);
  add_content_options(*command, ws->content);
  return {command, [ws] { check_content_options(ws->content); }, [ws] { return run_ws(*ws); }};
}

}  // namespace tallyglass::feed
