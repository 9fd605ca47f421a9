// UTF-8 validation for text read from files.
#pragma once

#include <string_view>

namespace tallyglass::detail {

// is_valid_utf8 tells whether text is well-formed UTF-8: shortest forms only,
// no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace tallyglass::detail
