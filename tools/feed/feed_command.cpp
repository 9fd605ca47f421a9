/*
 * Turns the content options of a subcommand into the FeedContent that pace_messages sends, and
 * holds the small helpers the subcommands share for listening, printing and shutting down. The
 * options are bound first, filled while CLI11 parses, checked by check_content_options, and only
 * then resolved by load_content, which relies on those checks. A negative rate or live start means
 * "not given" until load_content replaces or skips it. The verbose flag is the one piece of state
 * shared across the process.
 */
#include "tools/feed/feed_command.h"

#include "tools/feed/replay_file.h"

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tallyglass::feed {

namespace {
// Atomic because progress may be printed from another thread than the one that parsed; relaxed
// order is enough, as no other data is published through the flag.
std::atomic<bool> verbose{false};  // set once while the command line is read
}  // namespace

// CLI11 keeps references to the fields of `options` and writes them during the parse, so the
// struct must outlive this call and stay where it is.
void add_content_options(CLI::App& command, ContentOptions& options, ContentKind kind) {
  const bool records = kind == ContentKind::EvaluatedAlerts;
  command.add_flag_callback(
      "--verbose", [] { verbose.store(true, std::memory_order_relaxed); },
      records ? "Also report progress on standard error (messages published); errors are always reported"
              : "Also report progress on standard error (clients connected, connections ended); errors are "
                "always reported");
  auto* demo = command.add_flag("--demo", options.demo, "Serve generated demo alerts");
  auto* replay =
      command
          .add_option("--replay", options.replay,
                      records ? "Publish the lines of FILE, one EvaluatedAlert record per line, as they are "
                                "(a journal tallyglass wrote with the broker source)"
                              : "Serve the lines of FILE, one ServerMessage per line (a journal tallyglass "
                                "wrote with the WebSocket or QUIC source; a broker journal is replayed by amqp)")
          ->check(CLI::ExistingFile);
  demo->excludes(replay);
  replay->excludes(demo);
  command.add_flag("--loop", options.loop, "Start the replay again from the top when it ends")
      ->needs(replay);
  // No default is captured for the help text, since it would show the -1 that marks an absent
  // rate. The check refuses negative input, so -1 can only mean absent.
  command
      .add_option("--rate", options.rate,
                  "Messages per second (demo default 2; replay default 0, as fast as possible)")
      ->check(CLI::NonNegativeNumber);
  if (records) return;  // the broker has no application pings: the option is not offered
  command
      .add_option("--ping-interval", options.ping_interval,
                  "Seconds between application pings (0: none)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command
      .add_option("--live-start", options.live_start,
                  "Serve the replay as one live stream begun at this Unix time (seconds): a client "
                  "gets the lines due from the moment it connects on")
      ->check(CLI::NonNegativeNumber);
}

void check_content_options(const ContentOptions& options) {
  if (!options.demo && options.replay.empty()) {
    throw CLI::ValidationError("content", "one of --demo or --replay FILE is required");
  }
  // An absent rate is still -1 here, so a live start with the replay's default pace is refused
  // too: without a positive rate no line has a due time.
  if (options.live_start >= 0 && (options.replay.empty() || options.rate <= 0)) {
    throw CLI::ValidationError("--live-start", "needs --replay FILE and a --rate above 0");
  }
}

std::optional<FeedContent> load_content(const ContentOptions& options) {
  FeedContent content;
  content.demo = options.demo;
  content.loop = options.loop;
  // An explicit 0 is kept: `--demo` alone gives 2.0, `--replay` alone 0.0, and `--demo --rate 0`
  // stays 0.
  content.rate = options.rate >= 0 ? options.rate : (options.demo ? 2.0 : 0.0);
  // Fractions of a millisecond are cut off: 0.5 becomes 500 ms, while 0.0004 becomes 0, which
  // turns pings off.
  content.ping_interval =
      std::chrono::milliseconds(static_cast<std::int64_t>(options.ping_interval * 1000));
  if (options.live_start >= 0) {
    content.live_start = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(options.live_start)));
  }
  if (options.demo) return content;
  auto file = read_replay_file(options.replay);
  if (auto* error = std::get_if<std::string>(&file)) {
    print_line(*error);
    return std::nullopt;
  }
  auto& lines = std::get<ReplayFile>(file);
  // Problems in single lines are reported but not fatal; only a file without one usable message
  // stops the command.
  for (const auto& problem : lines.problems) print_line(problem);
  if (lines.messages.empty()) {
    print_line(fmt::format("{} holds no message to replay", options.replay));
    return std::nullopt;
  }
  // Shared and const, so each copy of the content passed to pace_messages refers to the same
  // lines.
  content.replay = std::make_shared<const std::vector<std::string>>(std::move(lines.messages));
  return content;
}

std::optional<std::pair<std::string, std::uint16_t>> parse_listen(const std::string& text) {
  // The last colon separates the port, so "[::1]:8765" splits into "[::1]" and "8765", and the
  // brackets are then removed.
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
  // The end check rejects trailing text such as "80x". Parsing into an unsigned lets 65536 be seen
  // and refused instead of wrapping to 0; port 0 passes.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

// An empty result means success; when the file cannot be opened, `out` is left untouched.
std::optional<std::string> read_text_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("cannot read {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return std::nullopt;
}

void print_line(std::string_view text) { fmt::print(stderr, "tallyglass-feed: {}\n", text); }

void print_progress(std::string_view text) {
  if (verbose.load(std::memory_order_relaxed)) print_line(text);
}

int run_until_signal(boost::asio::io_context& io, std::function<void()> stop) {
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  return run_until_signal(io, signals, std::move(stop));
}

int run_until_signal(boost::asio::io_context& io, boost::asio::signal_set& signals,
                     std::function<void()> stop) {
  // The stop runs on a thread of its own while this one goes on running the context: a server's
  // stop posts its work (closing every connection politely) to the context and waits for it.
  std::thread stopper;
  // The pending wait counts as work, so `io.run()` keeps going even with nothing else to do. The
  // captured references stay valid because this function blocks until the stopper has been joined.
  signals.async_wait([&](const boost::system::error_code&, int) {
    stopper = std::thread([&] {
      stop();
      io.stop();
    });
  });
  io.run();
  // Destroying a joinable thread would terminate the program; if the context ended without a
  // signal, no stopper was started and there is nothing to join.
  if (stopper.joinable()) stopper.join();
  return 0;
}

}  // namespace tallyglass::feed
