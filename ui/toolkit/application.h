// The application object as the finder uses it: the application title (the
// text task bars and task switchers show for the program, kept apart from
// the window caption) and the error reports.
#pragma once

#include <QString>
#include <QWidget>
#include <exception>
#include <string>

namespace kx {

class TApplication {
public:
    // The main window shows the title as its icon name (_NET_WM_ICON_NAME and
    // WM_ICON_NAME on X11), which is what task bars and switchers display.
    void SetMainWindow(QWidget* window);
    // True when the title changed.
    bool SetTitle(const QString& title);
    QString Title() const { return title_; }

    // The error report: a message box captioned with the title, error icon
    // and OK button. The program goes on afterwards.
    void ShowException(const std::exception& error) const;

    // Runs a handler and reports any error that escapes it.
    template <typename Handler>
    void Guard(Handler&& handler) const {
        try {
            handler();
        } catch (const std::exception& error) {
            ShowException(error);
        }
    }

    // The text the error report shows: a full stop is appended when the last
    // character sorts above the full stop (a letter or a digit, say).
    static QString ReportText(const std::string& message);

    // The report of an error that ends start-up before the window exists:
    // "Application Error" box with the error's class and message.
    static void ShowStartupError(const std::exception& error);
    static QString ErrorClassName(const std::exception& error);

private:
    QString title_;
    QWidget* window_ = nullptr;
};

}  // namespace kx
