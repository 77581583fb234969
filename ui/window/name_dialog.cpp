#include "ui/window/name_dialog.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "core/device_names.h"

namespace kx {

namespace {

// Names and file paths are shown as they are written, never as markup.
QLabel* PlainLabel(const QString& text, QWidget* owner) {
    auto* label = new QLabel(text, owner);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

NameDialog::NameDialog(const QString& title, const QString& prompt, const QString& current,
                       QWidget* owner)
    : QDialog(owner) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    QLabel* label = PlainLabel(prompt, this);
    layout->addWidget(label);
    edit_ = new QLineEdit(current, this);
    edit_->selectAll();
    label->setBuddy(edit_);
    layout->addWidget(edit_);
    problem_ = PlainLabel({}, this);
    problem_->hide();
    layout->addWidget(problem_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(420, sizeHint().height());
}

void NameDialog::done(int result) {
    if (result == Accepted && !Name().isEmpty()) {
        const std::string problem = NameProblem(Name().toStdString());
        if (!problem.empty()) {
            problem_->setText(QString::fromStdString(problem));
            problem_->show();
            edit_->setFocus();
            return;
        }
    }
    QDialog::done(result);
}

}  // namespace kx
