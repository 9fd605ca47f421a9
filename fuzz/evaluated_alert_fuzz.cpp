// Fuzz target: the body of a broker message, an evaluated alert, read as the broker source reads
// it and shown as the main loop shows it.
//
// The bytes are read by EvaluatedAlert::from_json_bytes (an error must name a position inside
// the text) and as a JSON document walked whole (json_checks.h). A record that reads becomes
// its row and is applied to an alert box of default settings, and every byte written to the
// terminal is checked (checks.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/event_intake.h"
#include "fuzz/checks.h"
#include "fuzz/display_harness.h"
#include "fuzz/json_checks.h"
#include "records/alert.h"

using namespace tallyglass;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto alert = EvaluatedAlert::from_json_bytes(text);
  fuzz::check_document(text);
  if (!alert) {
    fuzz::check_error(alert.error(), text);
    return 0;
  }
  fuzz::DisplayHarness harness(fuzz::display_options({}));
  AlertEvent event{AlertEvent::Evaluated{std::move(*alert)}};
  apply_event(harness.display(), event);
  harness.check();
  return 0;
}
