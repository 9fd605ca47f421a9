// Escaping of text that is written where a terminal may show it: the log file (read with
// `tail -f`) and standard error (configuration values echoed in an error report or the
// banner). Text from a peer or from the user can carry control characters that a terminal
// obeys: ESC starts sequences that retitle the window, clear the screen or switch the mouse
// on; CR and BS overwrite what came before; the bidirectional controls reorder what follows.
//
//   escape_controls("Evil\x1b]2;PWNED\x07Corp");   // "Evil\u{1b}]2;PWNED\u{7}Corp"
//   escape_controls("two\nlines");                  // "two\nlines", the backslash and n
//
// Printable text, non-ASCII letters included, is left exactly as it is.
#pragma once

#include <string>
#include <string_view>

namespace tallyglass {

// escape_controls writes every C0 control (U+0000-U+001F), DEL, every C1 control
// (U+0080-U+009F) and the bidirectional embedding, override and isolate controls
// (U+202A-U+202E, U+2066-U+2069) as an escape: \n, \r and \t, else \u{hex}. A byte that is not
// part of well-formed UTF-8 is written as \x{hex}. Everything else is copied unchanged.
std::string escape_controls(std::string_view text);

// append_escaped appends the escaped text to out.
void append_escaped(std::string& out, std::string_view text);

}  // namespace tallyglass
