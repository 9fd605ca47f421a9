#include "sources/alert_source.h"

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

SourceResult make_source(const BrokerSettings&) {
  return Error("The RabbitMQ alert source is not available in this version of tallyglass");
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<AlertSource>>> make_alert_source(
    SourceSettings settings) {
  co_return std::visit([](const auto& s) { return make_source(s); }, settings);
}

boost::asio::awaitable<Result<void>> run_alert_source(std::unique_ptr<AlertSource> source,
                                                      EventSender sender, ShutdownReader signal) {
  co_return co_await source->run(std::move(sender), std::move(signal));
}

}  // namespace tallyglass
