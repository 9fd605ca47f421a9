/*
 * Turns the settings variant into the one alert source a run uses, then runs it. make_alert_source
 * dispatches on the variant's alternative to a make_source overload, which builds the source and
 * logs its start line; run_alert_source then owns that source until its run ends. Only the broker
 * path awaits anything while building, and only it returns an error.
 */
#include "sources/alert_source.h"

#include "base/url_redaction.h"
#include "sources/alert_consumer.h"
#include "sources/quic_consumer.h"
#include "sources/websocket_consumer.h"

#include <spdlog/spdlog.h>

namespace tallyglass {

namespace {

using SourceResult = Result<std::unique_ptr<AlertSource>>;

// One make_source per kind of settings; make_alert_source picks it with std::visit, so a kind
// without one does not compile.
boost::asio::awaitable<SourceResult> make_source(WebSocketSettings settings) {
  auto source = std::make_unique<WebSocketConsumer>(settings.url, settings.journal);
  spdlog::info("Using WebSocket consumer");
  co_return SourceResult(std::move(source));
}

boost::asio::awaitable<SourceResult> make_source(QuicSettings settings) {
  auto source = std::make_unique<QuicConsumer>(settings.url, settings.api_key, settings.journal);
  // The URL may carry a password, so it is redacted before it reaches the log.
  spdlog::info("Using QUIC consumer ({})", redact_url_password(settings.url));
  co_return SourceResult(std::move(source));
}

// BrokerSource runs an AlertConsumer as the program's source.
class BrokerSource : public AlertSource {
 public:
  explicit BrokerSource(AlertConsumer consumer) : consumer_(std::move(consumer)) {}
  boost::asio::awaitable<Result<void>> run(EventSender sender, ShutdownReader signal) override {
    // AlertConsumer::run is rvalue-qualified and may use up the consumer, so call this at most
    // once per source.
    co_return co_await std::move(consumer_).run(std::move(sender), std::move(signal));
  }

 private:
  AlertConsumer consumer_;
};

boost::asio::awaitable<SourceResult> make_source(BrokerSettings settings) {
  auto consumer = co_await AlertConsumer::create(settings.url, settings.exchange, settings.consumer_id,
                                                 settings.prefetch_count, settings.journal,
                                                 settings.binding_check_period);
  if (!consumer) co_return Error::wrap("Failed to create alert consumer", consumer.error());
  // This is the base name, "tallyglass-terminal" for the default consumer_id; the queue actually
  // consumed is chosen later, in run. The line must precede the move below, which empties the
  // consumer.
  spdlog::info("Consumer created for queue: {}", consumer->queue_name());
  co_return SourceResult(std::make_unique<BrokerSource>(std::move(*consumer)));
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<AlertSource>>> make_alert_source(
    SourceSettings settings) {
  // The lambda stays out of the co_await expression (GCC 12, see base/child_task.h).
  auto made = std::visit([](auto& kind) { return make_source(std::move(kind)); }, settings);
  // An awaitable starts only when awaited, so the chosen make_source runs here, on settings
  // already moved into its own frame.
  co_return co_await std::move(made);
}

boost::asio::awaitable<Result<void>> run_alert_source(std::unique_ptr<AlertSource> source,
                                                      EventSender sender, ShutdownReader signal) {
  // Awaiting here, not returning the inner awaitable, keeps `source` alive in this frame until run
  // has finished.
  co_return co_await source->run(std::move(sender), std::move(signal));
}

}  // namespace tallyglass
