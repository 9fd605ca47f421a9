#include "sources/alert_source.h"

#include "sources/alert_consumer.h"
#include "sources/websocket_consumer.h"

#include <spdlog/spdlog.h>

namespace tallyglass {

namespace {

using SourceResult = Result<std::unique_ptr<AlertSource>>;

SourceResult make_source(const WebSocketSettings& settings) {
  auto source = std::make_unique<WebSocketConsumer>(settings.url);
  spdlog::info("Using WebSocket consumer");
  return SourceResult(std::move(source));
}

SourceResult make_source(const QuicSettings&) {
  return Error("The QUIC alert source is not available in this version of tallyglass");
}

// BrokerSource runs an AlertConsumer as the program's source.
class BrokerSource : public AlertSource {
 public:
  explicit BrokerSource(AlertConsumer consumer) : consumer_(std::move(consumer)) {}
  boost::asio::awaitable<Result<void>> run(EventSender sender, ShutdownReader signal) override {
    co_return co_await std::move(consumer_).run(std::move(sender), std::move(signal));
  }

 private:
  AlertConsumer consumer_;
};

boost::asio::awaitable<SourceResult> make_broker_source(BrokerSettings settings) {
  auto consumer = co_await AlertConsumer::create(settings.url, settings.exchange, settings.consumer_id,
                                                 settings.prefetch_count);
  if (!consumer) co_return Error::wrap("Failed to create alert consumer", consumer.error());
  spdlog::info("Consumer created for queue: {}", consumer->queue_name());
  co_return SourceResult(std::make_unique<BrokerSource>(std::move(*consumer)));
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<AlertSource>>> make_alert_source(
    SourceSettings settings) {
  if (auto* broker = std::get_if<BrokerSettings>(&settings)) {
    co_return co_await make_broker_source(std::move(*broker));
  }
  co_return std::visit(
      [](const auto& s) -> SourceResult {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, BrokerSettings>) {
          return Error("unreachable");
        } else {
          return make_source(s);
        }
      },
      settings);
}

boost::asio::awaitable<Result<void>> run_alert_source(std::unique_ptr<AlertSource> source,
                                                      EventSender sender, ShutdownReader signal) {
  co_return co_await source->run(std::move(sender), std::move(signal));
}

}  // namespace tallyglass
