// The details of one device in a window of its own: non-modal, one per
// device, its text selectable and copyable. Rewriting the text keeps what the
// user has selected and where the view is scrolled.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

namespace kx {

class DeviceDetails : public QWidget {
public:
    DeviceDetails(const QString& title, QWidget* owner);
    void SetText(const QString& text);
    QString Text() const { return text_->toPlainText(); }

private:
    QPlainTextEdit* text_ = nullptr;
};

}  // namespace kx
