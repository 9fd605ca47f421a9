// The colours of the alert box in its two themes. The dark theme is the standard set of SGR
// sequences; the light theme replaces each of them by a colour of xterm's 256-colour palette
// whose contrast against a white background is at least 4.5:1, since yellow, the bright colours
// and faint text are hard or impossible to read on white. (The box writes no white text.)
//
// The contrast ratio is WCAG 2's (L1 + 0.05) / (L2 + 0.05), with L the relative luminance of
// the colour's sRGB value in xterm's default palette (the 6x6x6 cube of levels 0, 95, 135, 175,
// 215, 255 from index 16, the 24 greys 8 + 10n from index 232, and xterm's 16 base colours:
// bright green 10 is #00ff00, bright red 9 #ff0000, bright blue 12 #5c5cff, bright magenta 13
// #ff00ff, cyan 6 #00cdcd, bright yellow 11 #ffff00, and faint text is drawn at about grey 8,
// #7f7f7f). palette_test recomputes every ratio from the palette, so the table cannot drift.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "config/config.h"

namespace tallyglass::detail {

// ThemeColour is one colour of the box: its sequence in each theme, the palette index of the
// light one and that colour's contrast against white, times 100 and rounded.
struct ThemeColour {
  std::string_view name;
  std::string_view dark;
  std::string_view light;
  int light_index;
  int light_contrast_x100;
};

enum ColourRole : std::size_t { kGreenRole, kRedRole, kBlueRole, kMagentaRole, kCyanRole, kYellowRole, kDimRole, kRoles };

inline constexpr std::array<ThemeColour, kRoles> kThemeColours{{
    // bright green #00ff00, 1.37:1 on white -> 28 #008700, 4.70:1
    {"green", "\x1b[92m", "\x1b[38;5;28m", 28, 470},
    // bright red #ff0000, 4.00:1 -> 160 #d70000, 5.40:1
    {"red", "\x1b[91m", "\x1b[38;5;160m", 160, 540},
    // bright blue #5c5cff, 4.74:1 (readable, but paler than the rest) -> 26 #005fd7, 5.80:1
    {"blue", "\x1b[94m", "\x1b[38;5;26m", 26, 580},
    // bright magenta #ff00ff, 3.14:1 -> 127 #af00af, 6.10:1
    {"magenta", "\x1b[95m", "\x1b[38;5;127m", 127, 610},
    // cyan #00cdcd (the border), 1.98:1 -> 23 #005f5f, 7.49:1
    {"cyan", "\x1b[36m", "\x1b[38;5;23m", 23, 749},
    // bright yellow #ffff00, 1.07:1 -> 130 #af5f00, 4.71:1
    {"yellow", "\x1b[93m", "\x1b[38;5;130m", 130, 471},
    // faint (dim) text, about #7f7f7f, 4.00:1 -> grey 242 #6c6c6c, 5.25:1
    {"dim", "\x1b[2m", "\x1b[38;5;242m", 242, 525},
}};

// Palette is the sequence of each colour role in one theme.
struct Palette {
  std::array<std::string_view, kRoles> colour;

  std::string_view green() const { return colour[kGreenRole]; }
  std::string_view red() const { return colour[kRedRole]; }
  std::string_view blue() const { return colour[kBlueRole]; }
  std::string_view magenta() const { return colour[kMagentaRole]; }
  std::string_view cyan() const { return colour[kCyanRole]; }
  std::string_view yellow() const { return colour[kYellowRole]; }
  std::string_view dim() const { return colour[kDimRole]; }
};

// palette_of is the palette of a theme.
inline Palette palette_of(Theme theme) {
  Palette p;
  for (std::size_t i = 0; i < kRoles; ++i) {
    p.colour[i] = theme == Theme::Light ? kThemeColours[i].light : kThemeColours[i].dark;
  }
  return p;
}

}  // namespace tallyglass::detail
