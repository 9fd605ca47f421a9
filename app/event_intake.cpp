#include "app/event_intake.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "records/rfc3339.h"
#include "rows/alert_row.h"
#include "rows/kept_text.h"

namespace tallyglass {

void apply_event(TerminalDisplay& display, AlertEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The footer's connection note (when switched on) follows every event; it is drawn on
        // the next tick.
        if constexpr (std::is_same_v<E, AlertEvent::Connected>) {
          display.connection_up();
        } else if constexpr (std::is_same_v<E, AlertEvent::Disconnected>) {
          display.connection_lost(e.reason);
        } else if constexpr (std::is_same_v<E, AlertEvent::Error>) {
          display.connection_lost(e.message);
        } else {
          display.data_arrived();
        }
        // Rows and news keep bounded prefixes of their texts (see kept_text.h), so the display
        // keeps up to max_alerts rows whatever a peer sends. The sources send them bounded; the
        // row of an evaluated alert is built, and bounded, here.
        if constexpr (std::is_same_v<E, AlertEvent::Evaluated>) {
          AlertRow row = AlertRow::from_evaluated(e.alert);
          keep_bounded(row);
          display.add_alert(std::move(row));
        } else if constexpr (std::is_same_v<E, AlertEvent::Row>) {
          display.add_alert(std::move(e.row));
        } else if constexpr (std::is_same_v<E, AlertEvent::News>) {
          NewsContext& news = e.context;
          if (!news.has_breaking_news) return;
          if (news.articles.empty()) {
            display.update_news_context(news.symbol, "Breaking news available", std::nullopt, news.news_sentiment,
                                        news.keywords);
          } else {
            const NewsContextArticle& first = news.articles.front();
            std::string published = format_rfc3339(first.article_time);
            display.update_news_context(news.symbol, first.headline, published, news.news_sentiment, news.keywords);
          }
        }
        // Connected, Disconnected and Error draw nothing by themselves.
      },
      event.value);
}

std::size_t take_waiting_events(TerminalDisplay& display, EventReceiver& receiver,
                                std::chrono::steady_clock::duration frame_gap, const IntakeClock& clock) {
  // Only what waits now: events the source sends meanwhile belong to the next frame.
  const std::size_t waiting = receiver.queued();
  const auto deadline = clock() + frame_gap;
  std::size_t taken = 0;
  display.hold_frames();
  while (taken < waiting) {
    std::optional<AlertEvent> event = receiver.try_receive();
    if (!event) break;
    apply_event(display, *event);
    ++taken;
    if (display.frame_full() || clock() >= deadline) break;
  }
  display.draw_held_frame();
  return taken;
}

}  // namespace tallyglass
