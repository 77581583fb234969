#include "ui/toolkit/application.h"

#include <cxxabi.h>
#include <QMessageBox>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "ui/toolkit/x11_icon_name.h"

namespace kx {

void TApplication::SetMainWindow(QWidget* window) {
    window_ = window;
    if (window_ == nullptr) return;
    window_->setWindowIconText(title_);
    MirrorIconNameToIcccm(*window_);
}

bool TApplication::SetTitle(const QString& title) {
    if (title == title_) return false;
    title_ = title;
    if (window_ != nullptr) window_->setWindowIconText(title_);
    return true;
}

QString TApplication::ReportText(const std::string& message) {
    QString text = QString::fromStdString(message);
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        text += QLatin1Char('.');
    return text;
}

void TApplication::ShowException(const std::exception& error) const {
    QMessageBox box(QMessageBox::Critical, title_, ReportText(error.what()), QMessageBox::Ok,
                    window_);
    box.exec();
}

QString TApplication::ErrorClassName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
    const int scope = name.lastIndexOf(QLatin1String("::"));
    return scope >= 0 ? name.mid(scope + 2) : name;
}

void TApplication::ShowStartupError(const std::exception& error) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"),
                    ErrorClassName(error) + QStringLiteral(": ") + ReportText(error.what()),
                    QMessageBox::Ok);
    box.exec();
}

}  // namespace kx
