// Watches a running finder window from inside its process: the lines its log
// pane is given (counted as they arrive, since the pane keeps only the newest
// ones), the counters it held before each click on clear, the moments that
// show it is live, the lamp of one steady device at every refresh, and its
// resident memory over time.
#pragma once

#include <QObject>

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kx {
class TForm1;
struct FinderEvent;
}  // namespace kx

namespace kx::test {

class FinderProbe : public QObject {
public:
    // `steadyAddress`: a device expected to stay live throughout (empty: none).
    // `watchPane` false: the pane's text is not followed (no lost moments, no
    // order check, which then reports 0 lines), so that a benchmark of the
    // window thread measures the window and not the probe's reading of it.
    FinderProbe(TForm1& form, std::string steadyAddress, bool watchPane = true);
    ~FinderProbe() override;

    // The counters since start-up, summed over every clear.
    std::uint64_t VendorPacketsTotal() const;
    std::uint64_t OtherPacketsTotal() const;

    // Counted as the session tells the pane of them, so that lines the pane
    // drops unseen (a frame that brings more than it keeps) count too.
    std::uint64_t wrongLengthLines = 0;  // "... has wrong length: ..."
    std::uint64_t udpErrorEntries = 0;   // "UDP error! " entries of any kind
    std::uint64_t tooLongEntries = 0;    // those carrying "Message too long."

    struct Moment {
        std::int64_t atNs = 0;  // steady clock
        std::string what;
    };
    std::vector<Moment> lost;     // what: the address of the lost device
    std::vector<Moment> clears;   // what: "empty" when table and pane were empty right after
    std::int64_t closeNs = 0;     // when the window took the close event
    std::int64_t paneFullNs = 0;  // when the pane last filled up to its most lines

    // The steady device's lamp, read after each refresh while the table
    // holds it (not right after a clear, when it is grey until its next beacon).
    std::uint64_t steadySamples = 0;
    std::uint64_t steadyGreen = 0;
    std::int64_t steadyFirstGreenNs = 0;  // the first refresh that showed it green

    // Key=value lines and one line per moment and memory sample.
    void WriteReport(std::ostream& out);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class ProbeEvents;
    void Counted(const FinderEvent& event);
    void Appended(int from, int added);
    void AfterClear();
    void SampleSteadyLamp();
    void SampleMemory();
    // Whether the pane holds exactly the newest of the lines given to it
    // since the last clear, in order; and how many it holds.
    bool PaneHoldsNewestInOrder(std::size_t& lines) const;

    TForm1& form_;
    std::string steadyAddress_;
    bool watchPane_ = true;
    std::int64_t lastClearNs_ = 0;
    // The newest lines given to the pane since the last clear, as hashes
    // (so the probe itself weighs little in the memory it samples), and the
    // last one in full, since text may still be added to it.
    std::deque<std::size_t> given_;
    QString lastGiven_;
    std::uint64_t vendorBeforeClears_ = 0;
    std::uint64_t otherBeforeClears_ = 0;
    std::uint64_t vendorAtRelease_ = 0;
    std::uint64_t otherAtRelease_ = 0;

    std::mutex samplesMutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::vector<std::pair<std::int64_t, long>> samples_;  // steady ns, kB
    std::thread sampler_;
};

std::int64_t SteadyNanoseconds();

}  // namespace kx::test
