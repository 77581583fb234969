// The tests measure text with the finder's own fonts, which needs a Qt GUI
// application in this process; it never opens a window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#include "window_fonts.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    kx::LoadWindowFonts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
