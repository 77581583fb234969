// Asks for a device's name: pre-filled with the name it has, an empty name
// removing it. A name that can't be one is refused in the dialog itself,
// with the reason, and stays there to be mended.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QString>

namespace kx {

class NameDialog : public QDialog {
public:
    NameDialog(const QString& title, const QString& prompt, const QString& current, QWidget* owner);

    QString Name() const { return edit_->text(); }
    QLineEdit& Edit() { return *edit_; }
    // Why the last name offered was refused; empty while none was.
    QString Problem() const { return problem_->text(); }

    void done(int result) override;

private:
    QLineEdit* edit_ = nullptr;
    QLabel* problem_ = nullptr;
};

}  // namespace kx
