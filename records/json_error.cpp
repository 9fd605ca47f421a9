/*
 * Builds the error of a failed read and renders message and position as one text, which to_error
 * hands on unchanged.
 */
#include "records/json_error.h"

#include <fmt/format.h>

#include "base/error.h"

namespace tallyglass {

JsonError::JsonError(std::string message, JsonPosition position)
    : message_(std::move(message)), position_(position) {}

std::string JsonError::what() const {
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

Error JsonError::to_error() const { return Error(what()); }

}  // namespace tallyglass
