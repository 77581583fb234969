// Runs the widget tests inside one QApplication, on Qt's offscreen platform
// unless another one is asked for, with a configuration folder that holds
// nothing (no names, no settings of the runner's) unless a test makes one.
#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", "/nonexistent/kx-test-config");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
