#include "tools/feed/feed_app.h"

#include "tools/feed/demo_feed.h"
#include "tools/feed/replay_file.h"

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>

namespace tallyglass::feed {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Lines of a replay sent per write when the replay runs as fast as possible: enough to make
// the cost per line small, few enough that pings and a leaving client are noticed promptly.
constexpr std::size_t kReplayBatch = 64;

asio::awaitable<void> serve_content(FeedSession& session, FeedContent content,
                                    std::uint32_t seed) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  if (!co_await session.send_text(status_message(true))) co_return;

  DemoFeed demo(seed);
  std::size_t next_line = 0;
  const bool pings = content.ping_interval.count() > 0;
  const auto step = content.rate > 0
                        ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(1.0 / content.rate))
                        : Clock::duration::zero();
  auto next_ping = Clock::now() + content.ping_interval;
  auto next_send = Clock::now();

  auto has_more = [&] {
    if (content.demo) return true;
    if (next_line < content.replay->size()) return true;
    if (content.loop && !content.replay->empty()) {
      next_line = 0;
      return true;
    }
    return false;
  };

  while (session.is_open()) {
    bool more = has_more();
    auto now = Clock::now();
    if (pings && now >= next_ping) {
      if (!co_await session.send_text(ping_message())) co_return;
      next_ping += content.ping_interval;
      if (next_ping < now) next_ping = now + content.ping_interval;
      continue;
    }
    if (more && step == Clock::duration::zero() && !content.demo) {
      // Replay as fast as possible: whole runs of lines per write.
      const auto& lines = *content.replay;
      std::size_t count = std::min(kReplayBatch, lines.size() - next_line);
      if (!co_await session.send_texts(std::span(lines).subspan(next_line, count))) co_return;
      next_line += count;
      continue;
    }
    if (more && now >= next_send) {
      std::string_view message =
          content.demo ? std::string_view() : std::string_view((*content.replay)[next_line]);
      std::string generated;
      if (content.demo) {
        generated = demo.next();
        message = generated;
      } else {
        ++next_line;
      }
      if (!co_await session.send_text(message)) co_return;
      if (step != Clock::duration::zero()) {
        next_send += step;
        if (next_send < now - std::chrono::seconds(1)) next_send = now;  // do not burst after a stall
      }
      continue;
    }
    // Nothing due: sleep until the next send or ping, or until the client leaves.
    auto wake = Clock::time_point::max();
    if (more) wake = next_send;
    if (pings) wake = std::min(wake, next_ping);
    timer.expires_at(wake);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || session.wait_closed());
  }
}

std::optional<std::string> read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("cannot read {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return std::nullopt;
}

// redact_target shows a request target without the value of its api_key parameter.
std::string redact_target(const std::string& target) {
  std::size_t at = target.find("api_key=");
  if (at == std::string::npos) return target;
  return target.substr(0, at) + "api_key=***";
}

}  // namespace

SessionScript feed_script(FeedContent content) {
  auto connections = std::make_shared<std::atomic<std::uint32_t>>(0);
  return [content = std::move(content), connections](FeedSession& session) {
    return serve_content(session, content, ++*connections);
  };
}

std::optional<std::pair<std::string, std::uint16_t>> parse_listen(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

int feed_main(int argc, char** argv) {
  CLI::App app{"tallyglass-feed: serves demo or recorded alert streams for tallyglass"};
  app.require_subcommand(1);
  CLI::App* ws = app.add_subcommand("ws", "Serve the alert stream over WebSocket (ws or wss)");

  std::string listen;
  std::string path = "/api/ws/alerts";
  std::string api_key;
  std::string tls_cert;
  std::string tls_key;
  bool demo = false;
  std::string replay;
  bool loop = false;
  double rate = -1;
  double ping_interval = 30;

  ws->add_option("--listen", listen, "Address and port to listen on, HOST:PORT (port 0: any)")
      ->required();
  ws->add_option("--path", path, "Path of the WebSocket endpoint")->capture_default_str();
  ws->add_option("--api-key", api_key, "Refuse upgrades without this api_key query parameter");
  auto* cert = ws->add_option("--tls-cert", tls_cert, "PEM certificate chain: serve wss")
                   ->check(CLI::ExistingFile);
  auto* key = ws->add_option("--tls-key", tls_key, "PEM private key of the certificate")
                  ->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  auto* demo_flag = ws->add_flag("--demo", demo, "Serve generated demo alerts");
  auto* replay_option =
      ws->add_option("--replay", replay, "Serve the lines of FILE, one ServerMessage per line")
          ->check(CLI::ExistingFile);
  demo_flag->excludes(replay_option);
  replay_option->excludes(demo_flag);
  ws->add_flag("--loop", loop, "Start the replay again from the top when it ends")
      ->needs(replay_option);
  ws->add_option("--rate", rate,
                 "Messages per second (demo default 2; replay default 0, as fast as possible)")
      ->check(CLI::NonNegativeNumber);
  ws->add_option("--ping-interval", ping_interval, "Seconds between application pings (0: none)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  try {
    app.parse(argc, argv);
    if (!demo && replay.empty()) {
      throw CLI::ValidationError("content", "one of --demo or --replay FILE is required");
    }
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; every usage error with 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  auto address = parse_listen(listen);
  if (!address) {
    fmt::print(stderr, "tallyglass-feed: --listen must be HOST:PORT, got '{}'\n", listen);
    return 2;
  }
  if (path.empty() || path.front() != '/') {
    fmt::print(stderr, "tallyglass-feed: --path must start with '/', got '{}'\n", path);
    return 2;
  }

  FeedContent content;
  content.demo = demo;
  content.loop = loop;
  content.rate = rate >= 0 ? rate : (demo ? 2.0 : 0.0);
  content.ping_interval = std::chrono::milliseconds(static_cast<std::int64_t>(ping_interval * 1000));
  if (!demo) {
    auto file = read_replay_file(replay);
    if (auto* error = std::get_if<std::string>(&file)) {
      fmt::print(stderr, "tallyglass-feed: {}\n", *error);
      return 1;
    }
    auto& lines = std::get<ReplayFile>(file);
    for (const auto& problem : lines.problems) fmt::print(stderr, "tallyglass-feed: {}\n", problem);
    if (lines.messages.empty()) {
      fmt::print(stderr, "tallyglass-feed: {} holds no message to replay\n", replay);
      return 1;
    }
    content.replay = std::make_shared<const std::vector<std::string>>(std::move(lines.messages));
  }

  FeedServerOptions options;
  options.host = address->first;
  options.port = address->second;
  options.path = path;
  if (!api_key.empty()) options.api_key = api_key;
  if (!tls_cert.empty()) {
    TlsIdentity identity;
    if (auto error = read_file(tls_cert, identity.certificate_chain_pem)) {
      fmt::print(stderr, "tallyglass-feed: {}\n", *error);
      return 1;
    }
    if (auto error = read_file(tls_key, identity.private_key_pem)) {
      fmt::print(stderr, "tallyglass-feed: {}\n", *error);
      return 1;
    }
    options.tls = std::move(identity);
  }

  asio::io_context io(1);
  auto observer = [](const PeerEvent& event) {
    switch (event.kind) {
      case PeerEvent::Kind::Accepted:
        fmt::print(stderr, "tallyglass-feed: client connected ({})\n", redact_target(event.text));
        break;
      case PeerEvent::Kind::Refused:
        fmt::print(stderr, "tallyglass-feed: upgrade refused with HTTP {}\n", event.text);
        break;
      case PeerEvent::Kind::Ended:
        fmt::print(stderr, "tallyglass-feed: connection ended ({})\n", event.text);
        break;
      default:
        break;
    }
  };
  FeedServer server(io.get_executor(), options, feed_script(content), observer);
  if (auto error = server.start()) {
    fmt::print(stderr, "tallyglass-feed: {}\n", *error);
    return 1;
  }
  bool ipv6 = options.host.find(':') != std::string::npos;
  fmt::print(stderr, "tallyglass-feed: serving {}://{}:{}{} ({})\n", options.tls ? "wss" : "ws",
             ipv6 ? "[" + options.host + "]" : options.host, server.port(), options.path,
             demo ? fmt::format("demo, {} messages/s", content.rate)
                  : fmt::format("replay of {} messages{}", content.replay->size(),
                                content.loop ? ", looped" : ""));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}

}  // namespace tallyglass::feed
