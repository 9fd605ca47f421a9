// feed_command.h: what every subcommand of tallyglass-feed shares: the content options, the
// shape of a subcommand, and the way the feed prints and runs.
//
// A transport joins the feed with one set-up function that adds its subcommand and returns a
// FeedCommand (see set_up_ws in ws_command.h):
//
//   FeedCommand set_up_quic(CLI::App& app) {
//     auto options = std::make_shared<QuicOptions>();
//     CLI::App* command = app.add_subcommand("quic", "Serve the alert stream over QUIC");
//     command->add_option("--listen", options->listen, "...")->required();
//     add_content_options(*command, options->content);
//     return {command, [options] { check_content_options(options->content); },
//             [options] { return run_quic(*options); }};
//   }
//
// and one line in feed_main's list of commands.
#pragma once

#include "tools/feed/pacing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CLI {
class App;
}

namespace tallyglass::feed {

// ContentOptions are the options that choose the content and its pace.
struct ContentOptions {
  bool demo = false;
  std::string replay;        // a replay file, when not demo
  bool loop = false;
  double rate = -1;          // messages per second; below 0: the default of the content
  double ping_interval = 30;  // seconds between application pings; 0: none
  double live_start = -1;     // Unix time in seconds at which a live replay began; below 0: none
};

// What a subcommand serves: ServerMessage lines to alert clients, with application pings
// between them, or evaluated alert records published to the broker, where there are no pings.
enum class ContentKind { ServerMessages, EvaluatedAlerts };

// add_content_options adds --demo, --replay FILE, --loop, --rate N and, for ServerMessages,
// --ping-interval S and --live-start T to a subcommand.
void add_content_options(CLI::App& command, ContentOptions& options,
                         ContentKind kind = ContentKind::ServerMessages);
// check_content_options fails (CLI::ValidationError) when neither --demo nor --replay is given,
// or when --live-start is given without a replay at a rate.
void check_content_options(const ContentOptions& options);
// load_content reads the replay file (its problems are printed) and fills in the defaults;
// nothing when there is no content to serve (the reason is printed).
std::optional<FeedContent> load_content(const ContentOptions& options);

// FeedCommand is one subcommand: the parsed command, the checks of its options that CLI11
// cannot express (they throw CLI::ValidationError, a usage error), and its run, which returns
// the exit status.
struct FeedCommand {
  CLI::App* command = nullptr;
  std::function<void()> check;
  std::function<int()> run;
};

// parse_listen splits "HOST:PORT" ("[::1]:PORT" for IPv6); nullopt when malformed.
std::optional<std::pair<std::string, std::uint16_t>> parse_listen(const std::string& text);
// read_text_file reads a whole file into `out`, or returns why it cannot.
std::optional<std::string> read_text_file(const std::string& path, std::string& out);

// print_line writes "tallyglass-feed: {text}" on standard error.
void print_line(std::string_view text);

// print_progress writes a progress line (a client connected, a connection ended, messages
// published) as print_line does, but only with --verbose: a feed started in the background of
// the terminal where tallyglass runs must not write into its box. Errors go through print_line.
void print_progress(std::string_view text);

// run_until_signal runs `io` until SIGINT or SIGTERM arrives, then calls `stop` (which ends
// what the command serves) on another thread while `io` still runs, and stops `io` once `stop`
// has returned; returns the exit status 0.
int run_until_signal(boost::asio::io_context& io, std::function<void()> stop);

// The same with a set of SIGINT and SIGTERM made earlier on `io`: a signal that came since it
// was made is taken at once, so that what the command set up meanwhile is still undone.
int run_until_signal(boost::asio::io_context& io, boost::asio::signal_set& signals,
                     std::function<void()> stop);

}  // namespace tallyglass::feed
