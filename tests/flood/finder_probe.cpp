/*
 * Observes a running finder window from inside its own process and writes what it saw as lines of
 * a key and its values. Signals from the pane's document, the clear button and the refresh timer,
 * together with an event filter, update the counters, while a separate thread samples resident
 * memory. Only the samples and the stop flag are shared with that thread, under samples_mutex_. A
 * clear resets the window's own counters, so their values are saved at the button release and
 * added to running totals afterwards.
 */
#include "finder_probe.h"

#include <QEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <unistd.h>
#include <fstream>

#include "KXNet_sniffer_main.h"

namespace kx::test {
namespace {

constexpr auto kSampleInterval = std::chrono::milliseconds{100};

std::uint64_t Occurrences(const QString& text, const QString& piece) {
    return static_cast<std::uint64_t>(text.count(piece));
}

// The first two fields of statm are total and resident size in pages; with 4096-byte pages, 5000
// resident pages give 20000 kB. Returns -1 if they cannot be read.
long OwnResidentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return -1;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// On Linux the steady clock is shared by all processes of the machine, so the flood test can
// compare these times with its own.
std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FinderProbe::FinderProbe(TForm1& form, std::string steadyAddress)
    : form_(form), steady_address_(std::move(steadyAddress)) {
    connect(form_.Memo1->document(), &QTextDocument::contentsChange, this,
            [this](int from, int, int added) { Appended(from, added); });
    // The window's own handler was connected first, so this runs after it.
    connect(form_.Button1, &QPushButton::clicked, this, [this] { AfterClear(); });
    connect(&form_.RefreshTimer, &QTimer::timeout, this, [this] { SampleSteadyLamp(); });
    form_.Button1->installEventFilter(this);
    form_.installEventFilter(this);
    sampler_ = std::thread([this] { SampleMemory(); });
}

// The flag is set under the mutex so that the sampler cannot miss the wake-up between testing it
// and going to sleep. The join must finish before the members it uses are destroyed.
FinderProbe::~FinderProbe() {
    {
        std::lock_guard lock(samples_mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    sampler_.join();
}

// With 500 packets saved from before a clear and 120 in the table now, this gives 620.
std::uint64_t FinderProbe::VendorPacketsTotal() const {
    return vendor_before_clears_ + form_.Table.VendorPackets;
}

std::uint64_t FinderProbe::OtherPacketsTotal() const {
    return other_before_clears_ + form_.Table.OtherPackets;
}

bool FinderProbe::eventFilter(QObject* watched, QEvent* event) {
    // The release reaches this filter before the button turns it into a
    // click, and nothing else runs on the window thread in between.
    if (watched == form_.Button1 && event->type() == QEvent::MouseButtonRelease) {
        form_.Memo1->Flush();  // lines still waiting for the frame are counted too
        vendor_at_release_ = form_.Table.VendorPackets;
        other_at_release_ = form_.Table.OtherPackets;
    }
    // Zero means no close seen yet, so only the first request is timed. The base filter returns
    // false, which lets the event go on to the window.
    if (watched == &form_ && event->type() == QEvent::Close && close_ns == 0)
        close_ns = SteadyNanoseconds();
    return QObject::eventFilter(watched, event);
}

void FinderProbe::AfterClear() {
    vendor_before_clears_ += vendor_at_release_;
    other_before_clears_ += other_at_release_;
    // Zeroed so that the same counts are not added twice.
    vendor_at_release_ = other_at_release_ = 0;
    // Lets the next filling of the pane be timed afresh.
    pane_full_ns = 0;
    given_.clear();
    last_given_.clear();
    last_clear_ns_ = SteadyNanoseconds();
    const bool empty = form_.Table.VendorPackets == 0 && form_.Table.OtherPackets == 0 &&
                       form_.Table.DeviceCount == 0 && form_.Memo1->document()->isEmpty();
    clears.push_back({SteadyNanoseconds(), empty ? "empty" : "not-empty"});
}

void FinderProbe::Appended(int from, int added) {
    // A change that only removes text has nothing to count.
    if (added <= 0) return;
    QTextCursor cursor(form_.Memo1->document());
    cursor.setPosition(from);
    cursor.setPosition(from + added, QTextCursor::KeepAnchor);
    const QString text = cursor.selectedText();
    wrong_length_lines += Occurrences(text, QStringLiteral(" has wrong length: "));
    udp_error_entries += Occurrences(text, QStringLiteral("UDP error! "));
    too_long_entries += Occurrences(text, QStringLiteral("Message too long."));
    if (pane_full_ns == 0 && form_.Memo1->document()->blockCount() >= TMemo::kMaximumLines)
        pane_full_ns = SteadyNanoseconds();
    const QString lostMark = QStringLiteral(": Connection lost at ");
    // selectedText() joins lines with U+2029; text added after the pane's
    // last line starts with one, text continuing it (or an empty pane) not.
    const QStringList lines = text.split(QChar(0x2029));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const auto at = line.indexOf(lostMark);
        // The text before the mark is kept as the address; a mark at position 0 has none and is
        // skipped.
        if (at > 0) lost.push_back({SteadyNanoseconds(), line.left(at).toStdString()});
        // The first piece continues the last known line: after "ab", the added text "cd",
        // separator, "ef" turns that entry into "abcd" and appends "ef". If the text starts with a
        // separator, the first piece is empty and the entry keeps its hash.
        if (i == 0 && !given_.empty()) {
            last_given_ += line;
            given_.back() = qHash(last_given_);
        } else {
            last_given_ = line;
            given_.push_back(qHash(line));
        }
    }
    // Drops the oldest hashes beyond the pane's own line limit.
    while (given_.size() > static_cast<std::size_t>(TMemo::kMaximumLines))
        given_.pop_front();
}

void FinderProbe::SampleSteadyLamp() {
    if (steady_address_.empty()) return;
    // Skips the first 300 ms after a clear, when the emptied table may not list the device again
    // yet.
    if (SteadyNanoseconds() - last_clear_ns_ < 300'000'000) return;
    // Devices counts from 1 but sh from 0, hence the k - 1 below. A device missing from the table
    // adds no sample.
    for (unsigned k = 1; k <= form_.Table.DeviceCount && k <= kSlotCount; ++k) {
        if (form_.Table.Devices[k].IP != steady_address_) continue;
        ++steady_samples;
        if (form_.sh[k - 1]->BrushColor() == QColor(0, 255, 0)) ++steady_green;
        return;
    }
}

// Compares the pane with the tail of given_: with 5 hashes and 3 pane lines, the last 3 are
// checked. An empty document still has one block, so it is reported as 0 lines. The count is set
// even when the answer is false.
bool FinderProbe::PaneHoldsNewestInOrder(std::size_t& lines) const {
    const QTextDocument* pane = form_.Memo1->document();
    lines = pane->isEmpty() ? 0 : static_cast<std::size_t>(pane->blockCount());
    if (lines > given_.size()) return false;
    auto given = given_.end() - static_cast<std::ptrdiff_t>(lines);
    for (QTextBlock block = pane->begin(); block.isValid() && lines > 0; block = block.next())
        if (qHash(block.text()) != *given++) return false;
    return true;
}

void FinderProbe::SampleMemory() {
    std::unique_lock lock(samples_mutex_);
    while (!stopping_) {
        samples_.emplace_back(SteadyNanoseconds(), OwnResidentKilobytes());
        // The wait releases the mutex, which gives the report and the destructor their chance to
        // take it; a stop ends the wait early.
        stop_.wait_for(lock, kSampleInterval, [this] { return stopping_; });
    }
}

void FinderProbe::WriteReport(std::ostream& out) {
    // Must come before the totals are written, because the flushed lines pass through Appended and
    // change the counters.
    form_.Memo1->Flush();  // the last hand-offs' lines
    out << "vendor_packets " << VendorPacketsTotal() << "\n"
        << "other_packets " << OtherPacketsTotal() << "\n"
        << "wrong_length_lines " << wrong_length_lines << "\n"
        << "udp_error_entries " << udp_error_entries << "\n"
        << "too_long_entries " << too_long_entries << "\n"
        << "close " << close_ns << "\n"
        << "pane_full " << pane_full_ns << "\n"
        << "steady_samples " << steady_samples << "\n"
        << "steady_green " << steady_green << "\n";
    std::size_t paneLines = 0;
    const bool inOrder = PaneHoldsNewestInOrder(paneLines);
    out << "pane_lines " << paneLines << "\n"
        << "pane_in_order " << (inOrder ? 1 : 0) << "\n";
    for (const auto& moment : lost)
        out << "lost " << moment.at_ns << " " << moment.what << "\n";
    for (const auto& moment : clears)
        out << "clear " << moment.at_ns << " " << moment.what << "\n";
    // The sampler runs until the destructor, so the samples can still grow while they are written
    // out.
    std::lock_guard lock(samples_mutex_);
    for (const auto& [at, kilobytes] : samples_)
        out << "rss " << at << " " << kilobytes << "\n";
}

}  // namespace kx::test
