#include "tools/feed/amqp_command.h"

#include "broker/amqp_connection.h"
#include "broker/amqp_url.h"
#include "tools/feed/message_sink.h"
#include "tools/feed/pacing.h"
#include "tools/feed/send_stamps.h"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass::feed {
namespace {

namespace asio = boost::asio;

struct AmqpOptions {
  std::string url;
  std::string exchange = "quorvanta.alerts.evaluated";
  ContentOptions content;
  std::string send_stamps;  // a file for a line per published message, when given
};

// ExchangeSink publishes each message as one message body on the exchange, with an empty
// routing key (a fanout exchange ignores it). Its receiver is the channel: it is gone when the
// broker closes the channel or the connection ends.
class ExchangeSink final : public MessageSink {
 public:
  ExchangeSink(broker::AmqpChannel channel, std::string exchange,
               std::shared_ptr<std::uint64_t> published, SendStamps* stamps)
      : channel_(std::move(channel)),
        exchange_(std::move(exchange)),
        published_(std::move(published)),
        stamps_(stamps) {
    properties_.content_type = "application/json";
  }

  asio::awaitable<bool> send(std::string_view message) override {
    if (!is_open()) co_return false;
    // Named arguments: see the note on co_await temporaries in amqp_connection.h.
    std::string exchange = exchange_;
    std::string routing_key;
    std::string body(message);
    auto sent = co_await channel_.basic_publish(std::move(exchange), std::move(routing_key),
                                                std::move(body), properties_);
    if (!sent) {
      open_ = false;
      error_ = sent.error().message();
      co_return false;
    }
    ++*published_;
    if (stamps_ != nullptr) stamps_->record(1, *published_);
    co_return true;
  }

  // wait_closed looks at the channel a few times a second: the client reports a closed channel
  // through its state only.
  asio::awaitable<void> wait_closed() override {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (is_open()) {
      poll.expires_after(std::chrono::milliseconds(100));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }

  bool is_open() const override { return open_ && channel_.is_connected(); }
  // error is the client's text for a failed publish; empty when none failed.
  const std::string& error() const { return error_; }
  std::uint64_t published() const { return *published_; }

 private:
  broker::AmqpChannel channel_;
  std::string exchange_;
  broker::PublishProperties properties_;
  bool open_ = true;
  std::string error_;
  std::shared_ptr<std::uint64_t> published_;  // also read after a signal ended the run
  SendStamps* stamps_;                         // null: no stamps
};

// replay_bodies reads the message bodies of a replay file, one per non-empty line, as they are:
// lines that are not records are published too, so that a consumer's rejection can be tried.
std::optional<std::vector<std::string>> replay_bodies(const std::string& path) {
  std::string text;
  if (auto error = read_text_file(path, text)) {
    print_line(*error);
    return std::nullopt;
  }
  std::vector<std::string> bodies;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) bodies.push_back(std::move(line));
    start = end + 1;
  }
  if (bodies.empty()) {
    print_line(fmt::format("{} holds no message to publish", path));
    return std::nullopt;
  }
  return bodies;
}

asio::awaitable<int> publish(AmqpOptions options, FeedContent content,
                             std::shared_ptr<std::uint64_t> published, SendStamps* stamps) {
  // Every line names the broker by its redacted URL; the client's error texts never hold the
  // password.
  const std::string shown_url = broker::redact_amqp_url(options.url);
  auto connection = co_await broker::AmqpConnection::open(options.url);
  if (!connection) {
    print_line(
        fmt::format("cannot connect to {}: {}", shown_url, connection.error().message()));
    co_return 1;
  }
  auto channel = co_await connection->open_channel();
  if (!channel) {
    print_line(
        fmt::format("cannot open a channel on {}: {}", shown_url, channel.error().message()));
    co_return 1;
  }
  // The same declaration as tallyglass's: a durable fanout exchange, not auto-deleted, not
  // internal; an exchange of that name declared otherwise is refused by the broker.
  broker::ExchangeDeclareOptions declare{.durable = true};
  std::string exchange = options.exchange;
  std::string type = "fanout";
  if (auto declared = co_await channel->exchange_declare(std::move(exchange), std::move(type), declare);
      !declared) {
    print_line(fmt::format("cannot declare exchange {}: {}", options.exchange,
                           declared.error().message()));
    co_return 1;
  }
  print_line(fmt::format("publishing to exchange {} on {} ({})", options.exchange, shown_url,
                         describe_content(content)));

  ExchangeSink sink(*channel, options.exchange, std::move(published), stamps);
  co_await pace_messages(sink, content, 1);

  // A round trip on the channel after the last publish: the broker answers only once it has
  // taken every message before it, and a channel it closed (for instance because the exchange
  // was deleted) gives its reason here.
  std::string error = sink.error();
  if (error.empty()) {
    broker::ExchangeDeclareOptions passive{.passive = true};
    std::string name = options.exchange;
    std::string fanout = "fanout";
    auto checked = co_await channel->exchange_declare(std::move(name), std::move(fanout), passive);
    if (!checked) error = checked.error().message();
  }
  if (!error.empty()) {
    print_line(fmt::format("publishing stopped after {} messages: {}", sink.published(), error));
    co_return 1;
  }
  print_progress(fmt::format("published {} messages", sink.published()));
  co_return 0;
}

std::optional<FeedContent> amqp_content(const ContentOptions& options) {
  FeedContent content;
  if (options.demo) {
    auto loaded = load_content(options);
    if (!loaded) return std::nullopt;
    content = std::move(*loaded);
    content.evaluated_records = true;
  } else {
    auto bodies = replay_bodies(options.replay);
    if (!bodies) return std::nullopt;
    content.replay = std::make_shared<const std::vector<std::string>>(std::move(*bodies));
    content.loop = options.loop;
    content.rate = options.rate >= 0 ? options.rate : 0.0;
    content.end_after_replay = true;
  }
  // A broker's consumers get records only: no greeting, no pings.
  content.greeting = false;
  content.ping_interval = std::chrono::milliseconds(0);
  return content;
}

int run_amqp(const AmqpOptions& options) {
  if (auto url = broker::parse_amqp_url(options.url); !url) {
    print_line(fmt::format("--url: {}", url.error()));
    return 2;
  }
  auto content = amqp_content(options.content);
  if (!content) return 1;

  std::unique_ptr<SendStamps> stamps;
  if (!open_requested_stamps(options.send_stamps, stamps)) return 1;

  asio::io_context io(1);
  auto published = std::make_shared<std::uint64_t>(0);
  std::optional<int> status;
  asio::co_spawn(io, publish(options, *content, published, stamps.get()),
                 [&](std::exception_ptr e, int result) {
                   status = e ? 1 : result;
                   io.stop();
                 });
  run_until_signal(io, [] {});
  if (!status) print_progress(fmt::format("stopped after {} messages", *published));
  return finish_stamps(stamps.get(), status.value_or(0));
}

}  // namespace

FeedCommand set_up_amqp(CLI::App& app) {
  auto options = std::make_shared<AmqpOptions>();
  CLI::App* command =
      app.add_subcommand("amqp", "Publish evaluated alert records on a fanout exchange of the broker");
  command
      ->add_option("--url", options->url,
                   "Broker URL, amqp:// or amqps:// (or RABBITMQ_URL, which keeps the password "
                   "off the command line)")
      ->envname("RABBITMQ_URL")
      ->required();
  command->add_option("--exchange", options->exchange, "Fanout exchange to publish on")
      ->capture_default_str();
  add_content_options(*command, options->content, ContentKind::EvaluatedAlerts);
  command->add_option("--send-stamps", options->send_stamps,
                      "Write a line per message published: 1 MESSAGE CLOCK_MONOTONIC_NS");
  return {command, [options] { check_content_options(options->content); },
          [options] { return run_amqp(*options); }};
}

}  // namespace tallyglass::feed
