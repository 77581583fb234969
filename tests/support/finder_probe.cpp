#include "tests/support/finder_probe.h"

#include <QStringTokenizer>

#include <QEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <unistd.h>

#include "core/finder_events.h"
#include "tests/support/process_usage.h"
#include "ui/window/KXNet_sniffer_main.h"

namespace kx::test {
namespace {

constexpr auto kSampleInterval = std::chrono::milliseconds{100};

}  // namespace

// The session's events, for as long as a probe is there to count them: the
// session keeps its sinks for its whole life, which outlasts the probe's.
class ProbeEvents : public FinderEventSink {
public:
    static ProbeEvents& Instance() {
        static ProbeEvents events;
        return events;
    }
    void Emit(const FinderEvent& event) override {
        if (probe != nullptr) probe->Counted(event);
    }
    FinderProbe* probe = nullptr;
};

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FinderProbe::FinderProbe(TForm1& form, std::string steadyAddress, bool watchPane)
    : form_(form), steadyAddress_(std::move(steadyAddress)), watchPane_(watchPane) {
    ProbeEvents::Instance().probe = this;
    form_.Session().Subscribe(ProbeEvents::Instance());
    if (watchPane_)
        connect(form_.Controls().Memo1->document(), &QTextDocument::contentsChange, this,
                [this](int from, int, int added) { Appended(from, added); });
    // The window's own handler was connected first, so this runs after it.
    connect(form_.Controls().Button1, &QPushButton::clicked, this, [this] { AfterClear(); });
    form_.SetRefreshObserver([this] { SampleSteadyLamp(); });
    form_.Controls().Button1->installEventFilter(this);
    form_.installEventFilter(this);
    sampler_ = std::thread([this] { SampleMemory(); });
}

FinderProbe::~FinderProbe() {
    ProbeEvents::Instance().probe = nullptr;
    {
        std::lock_guard lock(samplesMutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    sampler_.join();
}

std::uint64_t FinderProbe::VendorPacketsTotal() const {
    return vendorBeforeClears_ + form_.Session().Table().VendorPackets;
}

std::uint64_t FinderProbe::OtherPacketsTotal() const {
    return otherBeforeClears_ + form_.Session().Table().OtherPackets;
}

bool FinderProbe::eventFilter(QObject* watched, QEvent* event) {
    // The release reaches this filter before the button turns it into a
    // click, and nothing else runs on the window thread in between.
    if (watched == form_.Controls().Button1 && event->type() == QEvent::MouseButtonRelease) {
        form_.Controls().Memo1->Flush();  // lines still waiting for the frame are counted too
        vendorAtRelease_ = form_.Session().Table().VendorPackets;
        otherAtRelease_ = form_.Session().Table().OtherPackets;
    }
    if (watched == &form_ && event->type() == QEvent::Close && closeNs == 0)
        closeNs = SteadyNanoseconds();
    return QObject::eventFilter(watched, event);
}

void FinderProbe::AfterClear() {
    vendorBeforeClears_ += vendorAtRelease_;
    otherBeforeClears_ += otherAtRelease_;
    vendorAtRelease_ = otherAtRelease_ = 0;
    paneFullNs = 0;
    given_.clear();
    lastGiven_.clear();
    lastClearNs_ = SteadyNanoseconds();
    const bool empty =
        form_.Session().Table().VendorPackets == 0 && form_.Session().Table().OtherPackets == 0 &&
        form_.Session().Table().DeviceCount == 0 && form_.Controls().Memo1->document()->isEmpty();
    clears.push_back({SteadyNanoseconds(), empty ? "empty" : "not-empty"});
}

void FinderProbe::Counted(const FinderEvent& event) {
    switch (event.kind) {
        case FinderEventKind::WrongLength: ++wrongLengthLines; break;
        case FinderEventKind::Overlong:
        case FinderEventKind::ReceiveError:
            ++udpErrorEntries;
            if (event.message.find("Message too long.") != std::string_view::npos) ++tooLongEntries;
            break;
        default: break;
    }
}

void FinderProbe::Appended(int from, int added) {
    // Lines are added at the end; an edit before it is the pane's trim
    // ending a paragraph where it cuts.
    if (added <= 0 || from + added < form_.Controls().Memo1->document()->characterCount() - 1)
        return;
    QTextCursor cursor(form_.Controls().Memo1->document());
    cursor.setPosition(from);
    cursor.setPosition(from + added, QTextCursor::KeepAnchor);
    const QString text = cursor.selectedText();
    const QString lostMark = QStringLiteral(": Connection lost at ");
    // selectedText() joins paragraphs with U+2029, and the pane's lines
    // within one end in U+2028; text added after the pane's last line starts
    // with one of them, text continuing it (or an empty pane) not. One pass
    // over the lines, each looked at only as closely as its start asks: the
    // probe runs on the window thread it measures. Only a device's lines can
    // tell of its loss.
    qsizetype start = 0;
    bool first = true;
    for (qsizetype at = 0; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != QChar::LineSeparator &&
            text[at] != QChar::ParagraphSeparator)
            continue;
        const QStringView line = QStringView(text).mid(start, at - start);
        start = at + 1;
        if (!line.startsWith(u"UDP ") && !line.startsWith(u"  ") && !line.endsWith(u']')) {
            const auto lostAt = line.indexOf(lostMark);
            if (lostAt > 0)
                lost.push_back({SteadyNanoseconds(), line.left(lostAt).toString().toStdString()});
        }
        if (first && !given_.empty()) {
            lastGiven_ += line;
            given_.back() = qHash(lastGiven_);
        } else {
            given_.push_back(qHash(line));
            // Only the last may go on in the next text.
            if (at == text.size()) lastGiven_ = line.toString();
        }
        first = false;
    }
    while (given_.size() > static_cast<std::size_t>(TMemo::kMaximumLines))
        given_.pop_front();
    // The pane holds the newest lines it was given (checked at the end).
    if (paneFullNs == 0 && given_.size() >= static_cast<std::size_t>(TMemo::kMaximumLines))
        paneFullNs = SteadyNanoseconds();
}

void FinderProbe::SampleSteadyLamp() {
    if (steadyAddress_.empty()) return;
    if (SteadyNanoseconds() - lastClearNs_ < 300'000'000) return;
    for (unsigned k = 1; k <= form_.Session().Table().DeviceCount && k <= kSlotCount; ++k) {
        if (form_.Session().Table().Devices[k].IP != steadyAddress_) continue;
        ++steadySamples;
        if (form_.Controls().sh[k - 1]->BrushColor() != QColor(0, 255, 0)) return;
        ++steadyGreen;
        if (steadyFirstGreenNs == 0) steadyFirstGreenNs = SteadyNanoseconds();
        return;
    }
}

bool FinderProbe::PaneHoldsNewestInOrder(std::size_t& lines) const {
    const QString text = form_.Controls().Memo1->Text();
    lines = text.isEmpty() ? 0 : static_cast<std::size_t>(text.count(u'\n')) + 1;
    if (lines > given_.size()) return false;
    auto given = given_.end() - static_cast<std::ptrdiff_t>(lines);
    for (const QStringView line : QStringTokenizer(text, u'\n'))
        if (given == given_.end() || qHash(line) != *given++) return false;
    return given == given_.end();
}

void FinderProbe::SampleMemory() {
    std::unique_lock lock(samplesMutex_);
    while (!stopping_) {
        samples_.emplace_back(SteadyNanoseconds(), ResidentKilobytes(::getpid()));
        stop_.wait_for(lock, kSampleInterval, [this] { return stopping_; });
    }
}

void FinderProbe::WriteReport(std::ostream& out) {
    form_.Controls().Memo1->Flush();  // the last hand-offs' lines
    out << "vendor_packets " << VendorPacketsTotal() << "\n"
        << "other_packets " << OtherPacketsTotal() << "\n"
        << "wrong_length_lines " << wrongLengthLines << "\n"
        << "udp_error_entries " << udpErrorEntries << "\n"
        << "too_long_entries " << tooLongEntries << "\n"
        << "close " << closeNs << "\n"
        << "pane_full " << paneFullNs << "\n"
        << "steady_samples " << steadySamples << "\n"
        << "steady_green " << steadyGreen << "\n"
        << "steady_first_green " << steadyFirstGreenNs << "\n";
    std::size_t paneLines = 0;
    const bool inOrder = watchPane_ && PaneHoldsNewestInOrder(paneLines);
    out << "pane_lines " << paneLines << "\n"
        << "pane_in_order " << (inOrder ? 1 : 0) << "\n";
    for (const auto& moment : lost)
        out << "lost " << moment.atNs << " " << moment.what << "\n";
    for (const auto& moment : clears)
        out << "clear " << moment.atNs << " " << moment.what << "\n";
    std::lock_guard lock(samplesMutex_);
    for (const auto& [at, kilobytes] : samples_)
        out << "rss " << at << " " << kilobytes << "\n";
}

}  // namespace kx::test
