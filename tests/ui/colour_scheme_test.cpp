// The window under light and dark colour schemes, in Qt's two built-in
// styles: every text it shows, measured on the rendered window, stands out
// from what lies behind it by the contrast ratio that text needs to be
// readable (WCAG: 4.5), and every lamp stands out from the window by the
// ratio an indicator needs (3), by its fill or by its outline.
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QDBusVariant>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTest>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>

#include "tests/support/contrast.h"
#include "tests/support/window_services.h"
#include "ui/desktop/appearance_portal.h"
#include "ui/desktop/desktop_appearance.h"
#include "ui/toolkit/colour_schemes.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

double Contrast(QColor a, QColor b) {
    return test::ContrastRatio(test::RelativeLuminance(a.red(), a.green(), a.blue()),
                               test::RelativeLuminance(b.red(), b.green(), b.blue()));
}

// What lies behind the text in `area` (its commonest colour) and the
// strongest contrast of any pixel there against it: the ink of the text.
struct Ink {
    QColor background;
    double contrast = 1.0;
};
Ink InkIn(const QImage& image, QRect area) {
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    Ink ink;
    ink.background = QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                            })->first);
    for (const auto& [rgb, n] : counts)
        ink.contrast = std::max(ink.contrast, Contrast(QColor(rgb), ink.background));
    return ink;
}

QPalette Light() { return QPalette(QColor(0xef, 0xef, 0xef)); }

// A dark palette by the colours of these roles, in this order; the roles
// not named are derived from the window's.
constexpr QPalette::ColorRole kDarkRoles[] = {
    QPalette::WindowText, QPalette::Window,   QPalette::Button, QPalette::ButtonText,
    QPalette::Light,      QPalette::Midlight, QPalette::Mid,    QPalette::Dark,
    QPalette::Shadow,     QPalette::Text,     QPalette::Base,   QPalette::BrightText};
QPalette DarkPalette(const std::array<QRgb, std::size(kDarkRoles)>& colours) {
    QPalette p{QColor(colours[1])};
    for (std::size_t i = 0; i < colours.size(); ++i)
        p.setColor(kDarkRoles[i], QColor(colours[i]));
    return p;
}

// The palette Qt's GTK platform theme gives with Adwaita-dark (read from
// qt6-gtk-platformtheme 6.4.2 with GTK_THEME=Adwaita:dark).
QPalette AdwaitaDark() {
    return DarkPalette({0xf0f0f0, 0x323232, 0x323232, 0xf0f0f0, 0x4b4b4b, 0x2a2a2a, 0x262626,
                        0x212121, 0x191919, 0xf0f0f0, 0x242424, 0x4b4b4b});
}

// A palette like KDE's Breeze Dark: a blue-grey window, a darker view.
QPalette BreezeDark() {
    QPalette p = DarkPalette({0xeff0f1, 0x31363b, 0x31363b, 0xeff0f1, 0x40464c, 0x363b41, 0x25292c,
                              0x1e2124, 0x141618, 0xeff0f1, 0x232629, 0xffffff});
    p.setColor(QPalette::Highlight, QColor(0x3daee9));
    p.setColor(QPalette::HighlightedText, QColor(0xeff0f1));
    return p;
}

// A dark scheme of Qt's own making: every colour derived from a dark button face.
QPalette DerivedDark() { return QPalette(QColor(0x20, 0x20, 0x20)); }

struct Scheme {
    const char* name;
    QPalette (*palette)();
    const char* style;
};

class ColourSchemeTest : public ::testing::TestWithParam<Scheme> {
protected:
    void SetUp() override {
        saved_ = QApplication::palette();
        savedStyle_ = QApplication::style()->name();
        QApplication::setStyle(QStyleFactory::create(GetParam().style));
        QApplication::setPalette(GetParam().palette());
        application.SetTitle(QStringLiteral("KX.NET quick finder"));
        form = std::make_unique<TForm1>(application, TestFormServices(test::FreeUdpPort(), clock));
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override {
        form.reset();
        QApplication::setPalette(saved_);
        QApplication::setStyle(QStyleFactory::create(savedStyle_));
    }
    void Beacon(const std::string& from) { HandBeacon(*form, from); }
    QRect Area(const QWidget* w) const { return w->geometry(); }

    // Row 1 live, row 2 lost (2 sec ago), a line in the log pane.
    void ShowTwoDevices() {
        clock->now = 1000;
        Beacon("127.0.0.11");
        Beacon("127.0.0.12");
        clock->now = 1200;
        Beacon("127.0.0.11");
        clock->now = 3400;
        Beacon("127.0.0.11");
        form->RefreshTimerTimer();
        form->Controls().Memo1->Flush();
        QTest::qWait(20);
    }

    // Each row's text, the count label, the status panel, the log pane, a
    // check box and a button against what is behind them; each lamp (live,
    // lost, unused) against the window around it.
    void ExpectEveryTextReadable() {
        const QImage shot = form->grab().toImage();
        for (int row = 0; row < 2; ++row) {
            const Ink ink = InkIn(shot, Area(form->Controls().lbl[row]));
            EXPECT_EQ(ink.background, QColor(Qt::white))
                << "row " << row + 1 << "'s band stays white";
            EXPECT_GE(ink.contrast, 4.5)
                << "row " << row + 1 << ": " << form->Controls().lbl[row]->Caption().toStdString();
        }
        const struct {
            const char* what;
            QRect area;
        } texts[] = {
            {"device count", Area(form->Controls().lblKart)},
            {"log pane",
             QRect(form->Controls().Memo1->geometry().topLeft() + QPoint(4, 4), QSize(200, 24))},
            {"panel 0", form->Controls()
                            .StatusBar->PanelRect(0)
                            .translated(form->Controls().StatusBar->pos())
                            .adjusted(3, 3, -3, -3)},
            {"log Veltrane packets", Area(form->Controls().cbLogPackets)},
            {"clear", Area(form->Controls().Button1).adjusted(4, 4, -4, -4)},
        };
        for (const auto& t : texts)
            EXPECT_GE(InkIn(shot, t.area).contrast, 4.5) << t.what;
        // A control's boundary (WCAG: 3): the strongest pixel of its edge
        // against the window behind it, for the two check boxes' boxes and
        // the three buttons.
        const QColor behind = form->palette().color(QPalette::Window);
        const auto edge = [&](QRect r) {
            double strongest = 1.0;
            for (int x = r.left(); x <= r.right(); ++x)
                for (int y : {r.top(), r.top() + 1, r.bottom() - 1, r.bottom()})
                    strongest = std::max(strongest, Contrast(shot.pixelColor(x, y), behind));
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x : {r.left(), r.left() + 1, r.right() - 1, r.right()})
                    strongest = std::max(strongest, Contrast(shot.pixelColor(x, y), behind));
            return strongest;
        };
        for (QCheckBox* box : {form->Controls().cbLogPackets, form->Controls().cbLogOtherPackets}) {
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            EXPECT_GE(edge(indicator.translated(box->pos())), 3.0)
                << box->text().toStdString() << ": the box, unticked";
        }
        for (QPushButton* button :
             {form->Controls().Button1, form->Controls().btnPing, form->Controls().btnMac})
            EXPECT_GE(edge(button->geometry()), 3.0) << button->text().toStdString();

        const QColor window = shot.pixelColor(4, form->Controls().sh[0]->y() + 7);
        for (int row : {0, 1, 2}) {
            const QColor fill = shot.pixelColor(form->Controls().sh[row]->x() + 7,
                                                form->Controls().sh[row]->y() + 7);
            const QColor outline =
                shot.pixelColor(form->Controls().sh[row]->x() + 7, form->Controls().sh[row]->y());
            EXPECT_GE(std::max(Contrast(fill, window), Contrast(outline, window)), 3.0)
                << "lamp " << row + 1;
        }
    }

    // Cleared rows take the window's colours, and their (blank) text with them.
    void ExpectClearedRowsInTheWindowsColours() {
        form->Controls().Button1->click();
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(form->Controls().lbl[row]->palette().color(QPalette::WindowText),
                      form->palette().color(QPalette::WindowText));
            EXPECT_EQ(form->Controls().lbl[row]->Color(), form->palette().color(QPalette::Window));
        }
    }

    TApplication application;
    FakeClock* clock = nullptr;
    std::unique_ptr<TForm1> form;
    QPalette saved_;
    QString savedStyle_;
};

TEST_P(ColourSchemeTest, EveryTextReadsAgainstWhatIsBehindIt) {
    ShowTwoDevices();
    ExpectEveryTextReadable();
    ExpectClearedRowsInTheWindowsColours();
}

// The desktop switches between a light and a dark style while the finder
// runs: rows keep their band and text, the rest follows at once, and so do
// rows cleared before the switch and the log pane.
TEST_P(ColourSchemeTest, SchemeChangedWhileRunningEveryTextStillReads) {
    ShowTwoDevices();
    const QPalette started = QApplication::palette();
    const bool dark = started.color(QPalette::Window).lightness() < 128;
    const QPalette switched = dark ? Light() : AdwaitaDark();
    QApplication::setPalette(switched);
    QTest::qWait(20);
    ExpectEveryTextReadable();
    EXPECT_EQ(form->Controls().Memo1->palette().color(QPalette::Base),
              switched.color(QPalette::Light));
    EXPECT_EQ(form->Controls().Memo1->palette().color(QPalette::Text),
              switched.color(QPalette::WindowText));
    ExpectClearedRowsInTheWindowsColours();

    QApplication::setPalette(started);
    QTest::qWait(20);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(form->Controls().lbl[row]->Color(), started.color(QPalette::Window))
            << "row " << row + 1;
        EXPECT_EQ(form->Controls().lbl[row]->palette().color(QPalette::WindowText),
                  started.color(QPalette::WindowText));
    }
}

INSTANTIATE_TEST_SUITE_P(, ColourSchemeTest,
                         ::testing::Values(Scheme{"LightFusion", Light, "Fusion"},
                                           Scheme{"AdwaitaDarkFusion", AdwaitaDark, "Fusion"},
                                           Scheme{"AdwaitaDarkWindows", AdwaitaDark, "Windows"},
                                           Scheme{"BreezeDarkFusion", BreezeDark, "Fusion"},
                                           Scheme{"BreezeDarkWindows", BreezeDark, "Windows"},
                                           Scheme{"DerivedDarkFusion", DerivedDark, "Fusion"},
                                           Scheme{"DerivedDarkWindows", DerivedDark, "Windows"},
                                           Scheme{"OwnDarkFusion", DarkColourScheme, "Fusion"},
                                           Scheme{"OwnDarkWindows", DarkColourScheme, "Windows"},
                                           Scheme{"OwnLightFusion", LightColourScheme, "Fusion"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The finder's own schemes, role by role: every text on what it is drawn on
// (4.5), in the active and inactive window; and they are the kind they say.
TEST(OwnColourSchemes, EveryTextRoleReadsOnItsBackground) {
    const struct {
        QPalette::ColorRole text, background;
    } pairs[] = {
        {QPalette::WindowText, QPalette::Window},
        {QPalette::ButtonText, QPalette::Button},
        {QPalette::Text, QPalette::Base},
        {QPalette::Text, QPalette::AlternateBase},
        {QPalette::PlaceholderText, QPalette::Base},
        {QPalette::HighlightedText, QPalette::Highlight},
        {QPalette::Link, QPalette::Base},
        {QPalette::LinkVisited, QPalette::Base},
        {QPalette::ToolTipText, QPalette::ToolTipBase},
        {QPalette::BrightText, QPalette::Highlight},
    };
    for (const auto& [name, palette, dark] : {std::tuple{"dark", DarkColourScheme(), true},
                                              std::tuple{"light", LightColourScheme(), false}}) {
        EXPECT_EQ(IsDarkPalette(palette), dark) << name;
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            for (const auto& [text, background] : pairs)
                EXPECT_GE(Contrast(palette.color(group, text), palette.color(group, background)),
                          4.5)
                    << name << " group " << group << ": role " << text << " on " << background;
    }
}

// The application's palette as the desktop's wish moves: the finder's own
// dark one over the platform's light one, the platform's again (as Qt gives
// it, not a copy) when the wish goes, and nothing of its own when the
// platform already is as wished.
TEST(ApplicationColourSchemeTest, OwnPaletteOnlyWhereThePlatformsIsTheOtherKind) {
    TApplication application;
    FakeClock* clock = nullptr;
    auto form = std::make_unique<TForm1>(application, TestFormServices(test::FreeUdpPort(), clock));
    const QPalette platform = QApplication::palette();
    ASSERT_FALSE(IsDarkPalette(platform)) << "the offscreen platform's palette is light";
    ApplicationColourScheme scheme;

    scheme.Follow(SchemeWish::Light);
    EXPECT_FALSE(scheme.OwnPaletteSet());
    EXPECT_EQ(QApplication::palette(), platform);

    scheme.Follow(SchemeWish::Dark);
    QTest::qWait(20);
    EXPECT_TRUE(scheme.OwnPaletteSet());
    EXPECT_EQ(QApplication::palette(), DarkColourScheme());
    EXPECT_EQ(form->palette().color(QPalette::Window), DarkColourScheme().color(QPalette::Window))
        << "the window follows";
    EXPECT_EQ(form->Controls().Memo1->palette().color(QPalette::Text),
              DarkColourScheme().color(QPalette::WindowText))
        << "and its log pane";

    scheme.Follow(SchemeWish::Platform);
    QTest::qWait(20);
    EXPECT_FALSE(scheme.OwnPaletteSet());
    EXPECT_EQ(QApplication::palette(), platform);
    EXPECT_EQ(form->palette().color(QPalette::Window), platform.color(QPalette::Window));

    // The platform turned dark meanwhile (a palette that is not the
    // finder's): a wish for dark leaves it, one for light covers it.
    QApplication::setPalette(AdwaitaDark());
    scheme.Follow(SchemeWish::Dark);
    EXPECT_FALSE(scheme.OwnPaletteSet());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              AdwaitaDark().color(QPalette::Window));
    scheme.Follow(SchemeWish::Light);
    EXPECT_TRUE(scheme.OwnPaletteSet());
    EXPECT_EQ(QApplication::palette(), LightColourScheme());
    QApplication::setPalette(QPalette());
}

// The portal's settings as it sends them: ReadAll's values in one variant,
// Read's in two, SettingChanged's in one; other keys and other types say
// nothing.
TEST(DesktopAppearanceTest, SettingsTakenAsThePortalWrapsThem) {
    const QString appearance = QStringLiteral("org.freedesktop.appearance");
    const QString gnome = QStringLiteral("org.gnome.desktop.interface");
    const QVariant dark = QVariant::fromValue(QDBusVariant(QVariant(1u)));
    const struct {
        const char* what;
        QString space, key;
        QVariant value;
        bool taken;
        DesktopAppearance after;
    } cases[] = {
        {"uint32 1", appearance, "color-scheme", QVariant(1u), true, {1u, std::nullopt}},
        {"in one variant", appearance, "color-scheme", dark, true, {1u, std::nullopt}},
        {"in two (Read)",
         appearance,
         "color-scheme",
         QVariant::fromValue(QDBusVariant(dark)),
         true,
         {1u, std::nullopt}},
        {"int32 2", appearance, "color-scheme", QVariant(2), true, {2u, std::nullopt}},
        {"0: no preference", appearance, "color-scheme", QVariant(0u), true, {0u, std::nullopt}},
        {"3: unknown",
         appearance,
         "color-scheme",
         QVariant(3u),
         false,
         {std::nullopt, std::nullopt}},
        {"a string",
         appearance,
         "color-scheme",
         QVariant(QStringLiteral("prefer-dark")),
         false,
         {std::nullopt, std::nullopt}},
        {"GNOME's own key",
         gnome,
         "color-scheme",
         QVariant(QStringLiteral("prefer-dark")),
         false,
         {std::nullopt, std::nullopt}},
        {"the GTK theme",
         gnome,
         "gtk-theme",
         QVariant::fromValue(QDBusVariant(QStringLiteral("Adwaita-dark"))),
         true,
         {std::nullopt, "Adwaita-dark"}},
        {"another key",
         gnome,
         "icon-theme",
         QVariant(QStringLiteral("Adwaita")),
         false,
         {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        DesktopAppearance taken;
        EXPECT_EQ(AppearancePortal::TakeSetting(taken, c.space, c.key, c.value), c.taken) << c.what;
        EXPECT_TRUE(taken == c.after) << c.what;
    }
    DesktopAppearance twice{1u, std::nullopt};
    EXPECT_FALSE(AppearancePortal::TakeSetting(twice, appearance, "color-scheme", QVariant(1u)))
        << "the same value again is no change";
}

TEST(DesktopAppearanceTest, SchemeWishedByPreferenceAndThemeSwitch) {
    const std::optional<std::uint32_t> none, noPreference = 0u, dark = 1u, light = 2u;
    const struct {
        std::optional<std::uint32_t> scheme;
        std::optional<std::string> theme, themeAtStart;
        SchemeWish wish;
    } cases[] = {
        {dark, "Adwaita", "Adwaita", SchemeWish::Dark},
        {noPreference, "Adwaita", "Adwaita", SchemeWish::Platform},
        {light, "Adwaita-dark", "Adwaita-dark", SchemeWish::Platform},
        {none, std::nullopt, std::nullopt, SchemeWish::Platform},
        {noPreference, "Adwaita", "Adwaita-dark", SchemeWish::Light},
        {noPreference, "Adwaita-dark", "Adwaita", SchemeWish::Dark},
        {dark, "Adwaita", "Adwaita-dark", SchemeWish::Dark},
        {noPreference, "Arc-Dark", "Adwaita-dark", SchemeWish::Platform},
        {noPreference, "HighContrast", "Adwaita", SchemeWish::Platform},
        {none, "Adwaita-dark", std::nullopt, SchemeWish::Platform},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WishedScheme({c.scheme, c.theme}, {std::nullopt, c.themeAtStart}), c.wish)
            << c.scheme.value_or(99) << " " << c.theme.value_or("-") << " from "
            << c.themeAtStart.value_or("-");
    for (const char* name : {"Adwaita-dark", "Arc-Dark", "Adwaita:dark", "Yaru-blue-DARK"})
        EXPECT_TRUE(IsDarkGtkThemeName(name)) << name;
    for (const char* name : {"Adwaita", "Darkest", "dark", "Breeze", ""})
        EXPECT_FALSE(IsDarkGtkThemeName(name)) << name;
}

}  // namespace
