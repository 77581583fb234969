#include "ui/desktop/desktop_appearance.h"

#include <algorithm>
#include <cctype>

namespace kx {

namespace {

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           std::equal(end.begin(), end.end(), text.end() - static_cast<long>(end.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

bool IsDarkGtkThemeName(std::string_view name) {
    return EndsWithIgnoringCase(name, "-dark") || EndsWithIgnoringCase(name, ":dark");
}

SchemeWish WishedScheme(const DesktopAppearance& now, const DesktopAppearance& atStart) {
    if (now.colorScheme == 1u) return SchemeWish::Dark;
    if (now.gtkTheme && atStart.gtkTheme) {
        const bool dark = IsDarkGtkThemeName(*now.gtkTheme);
        if (dark != IsDarkGtkThemeName(*atStart.gtkTheme))
            return dark ? SchemeWish::Dark : SchemeWish::Light;
    }
    return SchemeWish::Platform;
}

}  // namespace kx
