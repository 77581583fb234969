// The desktop's appearance settings that decide the finder's colour scheme,
// as the settings portal reports them, and the scheme they ask for. No Qt
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/scheme_wish.h"

namespace kx {

struct DesktopAppearance {
    // org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer
    // dark, 2 prefer light (GNOME's "Dark" style sets 1).
    std::optional<std::uint32_t> colorScheme;
    // org.gnome.desktop.interface gtk-theme: the GTK theme's name.
    std::optional<std::string> gtkTheme;

    bool operator==(const DesktopAppearance&) const = default;
};

// A dark GTK theme by its name, as GTK and Qt's GTK theme tell one: its name
// ends in "-dark" ("Adwaita-dark", "Arc-Dark"), or names the dark variant
// as GTK_THEME does ("Adwaita:dark").
bool IsDarkGtkThemeName(std::string_view name);

// The scheme `now` asks for, given what the desktop said first (`atStart`),
// which is what Qt's platform theme took its palette from. A preference for
// dark is always followed; a GTK theme only once it has been switched to one
// of the other kind while the finder runs, since the platform theme misses
// that. Everything else leaves the platform's palette: a preference for light
// is the platform's to show (a dark Qt palette the user chose stays).
SchemeWish WishedScheme(const DesktopAppearance& now, const DesktopAppearance& atStart);

}  // namespace kx
