// Fuzz target: a news context of the broker or alert server, read and attached to the rows of
// its symbol as the main loop attaches it.
//
// The bytes are read by NewsContext::from_json_bytes (an error must name a position inside the
// text) and as a JSON document walked whole (json_checks.h). A context that reads is applied to
// an alert box holding one row of its symbol (made breaking news, so that it is shown; bounded as the sources bound it), and
// every byte written to the terminal is checked (checks.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/event_intake.h"
#include "fuzz/checks.h"
#include "fuzz/display_harness.h"
#include "fuzz/json_checks.h"
#include "records/news.h"
#include "rows/kept_text.h"

using namespace tallyglass;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto news = NewsContext::from_json_bytes(text);
  fuzz::check_document(text);
  if (!news) {
    fuzz::check_error(news.error(), text);
    return 0;
  }
  fuzz::DisplayHarness harness(fuzz::display_options({}));
  AlertRow row;
  row.timestamp = fuzz::fixed_clock();
  row.symbol = news->symbol;
  row.tier = QualityTier::A;
  row.tier_display = "A";
  row.volume_display = "0";
  keep_bounded(row);
  harness.display().add_alert(row);
  news->has_breaking_news = true;
  keep_bounded(*news);  // as every source does before it hands a context on
  AlertEvent event{AlertEvent::News{std::move(*news)}};
  apply_event(harness.display(), event);
  harness.check();
  return 0;
}
