// The window built where its designed faces are missing: this process never
// loads them, and its fontconfig (FONTCONFIG_FILE, set by the build) shows
// only what a minimal Debian has, DejaVu Sans, which is wider than Tahoma.
#include <gtest/gtest.h>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QTest>

#include "tests/support/window_services.h"
#include "ui/toolkit/window_fonts.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

// The columns from `from` to the right edge of `image` hold nothing but the
// colour of its top right pixel, the background.
bool BlankFrom(const QImage& image, int from) {
    const QColor background = image.pixelColor(image.width() - 1, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = from; x < image.width(); ++x)
            if (image.pixelColor(x, y) != background) return false;
    return true;
}

TEST(WindowWithoutDesignedFaces, CheckBoxCaptionsFitTheirDesignedWidths) {
    ASSERT_FALSE(QFontDatabase::families().contains("Tahoma"))
        << "the designed face is visible, so this test shows nothing";
    TApplication application;
    FormServices services;
    services.listenerPort = test::FreeUdpPort();
    services.makeEcho = [] { return std::make_unique<AnsweringEcho>(); };
    services.makeArp = [] { return std::make_unique<NoArp>(); };
    services.loadFonts = [] {};  // the designed faces stay missing
    TForm1 form(application, services);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    const struct {
        QCheckBox* box;
        QRect designed;
    } boxes[] = {
        {form.Controls().cbLogPackets, {94, 6, 120, 17}},
        {form.Controls().cbLogOtherPackets, {94, 22, 107, 17}},
    };
    for (const auto& [box, designed] : boxes) {
        SCOPED_TRACE(box->text().toStdString() + " in " +
                     QFontInfo(box->font()).family().toStdString());
        EXPECT_EQ(box->geometry(), designed);
        EXPECT_EQ(box->font().pixelSize(), 11) << "the designed character height";
        // The same box twice as wide draws its whole caption: nothing of it
        // may lie beyond the designed width, where the real box cuts it off.
        QCheckBox wide(box->text());
        wide.setFont(box->font());
        wide.resize(2 * designed.width(), designed.height());
        EXPECT_TRUE(BlankFrom(wide.grab().toImage(), designed.width()));
    }
    EXPECT_EQ(form.Controls().cbLogPackets->font(), form.Controls().cbLogOtherPackets->font())
        << "one face for both";
    EXPECT_EQ(form.Controls().Button1->font(), WindowFont())
        << "the other controls keep the window's face";
}

}  // namespace
