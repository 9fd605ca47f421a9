#include "rows/alert_row.h"

namespace tallyglass {

char32_t alert_type_code_of(AlertType type) {
  static constexpr char32_t kCodes[] = {U'H', U'L', U'V', U'T', U'B', U'S', U'M'};
  return kCodes[rank(type)];
}

std::string_view alert_type_display_of(AlertType type) {
  static constexpr std::string_view kNames[] = {
      "HOD Break", "LOD Break", "Volume Accel", "Top Reversal",
      "Bottom Reversal", "Squeeze", "Micro Squeeze"};
  return kNames[rank(type)];
}

}  // namespace tallyglass
