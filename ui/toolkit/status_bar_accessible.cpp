#include "ui/toolkit/status_bar_accessible.h"

#include <QAccessibleWidget>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <array>

#include "ui/toolkit/status_bar.h"

namespace kx {

namespace {

// One panel: it has no widget of its own, so it reads the bar.
class PanelAccessible : public QAccessibleInterface {
public:
    PanelAccessible(TStatusBar* bar, int index) : bar_(bar), index_(index) {}

    bool isValid() const override { return !bar_.isNull(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return bar_ ? bar_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return bar_ ? QAccessible::queryAccessibleInterface(bar_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name && bar_ ? bar_->PanelText(index_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!bar_) return {};
        const QRect local = bar_->PanelRect(index_);
        return QRect(bar_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.readOnly = true;
        if (!bar_ || !bar_->isVisible()) s.invisible = true;
        return s;
    }

private:
    QPointer<TStatusBar> bar_;
    int index_;
};

class StatusBarAccessible : public QAccessibleWidget {
public:
    explicit StatusBarAccessible(TStatusBar* bar)
        : QAccessibleWidget(bar, QAccessible::StatusBar), bar_(bar) {}
    ~StatusBarAccessible() override {
        for (QAccessible::Id id : panels_)
            if (id != 0) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return TStatusBar::kPanelCount; }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= TStatusBar::kPanelCount) return nullptr;
        QAccessible::Id& id = panels_[static_cast<std::size_t>(index)];
        if (id == 0)
            id = QAccessible::registerAccessibleInterface(new PanelAccessible(bar_, index));
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < TStatusBar::kPanelCount; ++i)
            if (child != nullptr && this->child(i) == child) return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < TStatusBar::kPanelCount; ++i)
            if (child(i)->rect().contains(x, y)) return child(i);
        return nullptr;
    }

private:
    TStatusBar* bar_;
    mutable std::array<QAccessible::Id, TStatusBar::kPanelCount> panels_{};
};

// A panel that changes many times a second (the packet counter under
// traffic) tells assistive tools at most once a second: a change after a
// quiet second at once, the changes within the second after it in one
// notice at its end, with the text the panel has then.
class PanelNotices : public QObject {
public:
    static constexpr int kQuietMs = 1000;

    explicit PanelNotices(TStatusBar& bar) : QObject(&bar), bar_(bar) {
        for (int i = 0; i < TStatusBar::kPanelCount; ++i) {
            QTimer& due = due_[static_cast<std::size_t>(i)];
            due.setSingleShot(true);
            connect(&due, &QTimer::timeout, this, [this, i] { Send(i); });
        }
    }

    void Changed(int index) {
        const auto i = static_cast<std::size_t>(index);
        if (due_[i].isActive()) return;  // a notice is due already
        const qint64 since = last_[i].isValid() ? last_[i].elapsed() : kQuietMs;
        if (since >= kQuietMs)
            Send(index);
        else
            due_[i].start(static_cast<int>(kQuietMs - since));
    }

private:
    void Send(int index) {
        last_[static_cast<std::size_t>(index)].start();
        if (!QAccessible::isActive()) return;
        QAccessibleInterface* barInterface = QAccessible::queryAccessibleInterface(&bar_);
        QAccessibleInterface* panel = barInterface ? barInterface->child(index) : nullptr;
        if (panel == nullptr) return;
        QAccessibleEvent event(panel, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }

    TStatusBar& bar_;
    std::array<QElapsedTimer, TStatusBar::kPanelCount> last_;
    std::array<QTimer, TStatusBar::kPanelCount> due_;
};

}  // namespace

QAccessibleInterface* StatusBarAccessibleFor(QObject* object) {
    if (auto* bar = dynamic_cast<TStatusBar*>(object)) return new StatusBarAccessible(bar);
    return nullptr;
}

void NotifyPanelTextChanged(TStatusBar& bar, int index) {
    if (!QAccessible::isActive()) return;  // nobody listens: build no interfaces
    PanelNotices* notices = nullptr;
    for (QObject* child : bar.children())
        if ((notices = dynamic_cast<PanelNotices*>(child)) != nullptr) break;
    if (notices == nullptr) notices = new PanelNotices(bar);
    notices->Changed(index);
}

}  // namespace kx
