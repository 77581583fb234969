// The reference for the finder's whole-program figures: the smallest Qt
// Widgets program with a window of the finder's size, started the same way.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("trivial window"));
    window.setFixedSize(564, 309);
    window.show();
    return app.exec();
}
