#include "ui/window/device_details.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace kx {

DeviceDetails::DeviceDetails(const QString& title, QWidget* owner) : QWidget(owner, Qt::Window) {
    // A details window left open never keeps the program running.
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(title);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    resize(480, 260);
}

void DeviceDetails::SetText(const QString& text) {
    if (text_->toPlainText() == text) return;
    const QTextCursor old = text_->textCursor();
    const int anchor = old.anchor();
    const int position = old.position();
    const int scrolled = text_->verticalScrollBar()->value();
    text_->setPlainText(text);
    QTextCursor cursor(text_->document());
    const int end = static_cast<int>(text.size());
    cursor.setPosition(std::min(anchor, end));
    cursor.setPosition(std::min(position, end), QTextCursor::KeepAnchor);
    text_->setTextCursor(cursor);
    text_->verticalScrollBar()->setValue(scrolled);
}

}  // namespace kx
