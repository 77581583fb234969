// "Why is nothing heard?": a window of its own that tells what stands
// between the devices' beacons and this finder (core/diagnosis_text.h), read
// again every second while it is shown. Its text is plain, selectable and
// copyable, like a device's details.
#pragma once

#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

#include "core/diagnosis_text.h"
#include "session/finder_session.h"
#include "ui/desktop/firewalld_query.h"
#include "ui/window/device_details.h"

namespace kx {

// Where the window reads this computer's state; the defaults read the real
// one (tests give their own ufw files).
struct DiagnosisSources {
    std::function<std::optional<std::vector<InterfaceState>>()> interfaces;
    std::function<UfwFiles()> ufw;
};

class DiagnosisWindow : public DeviceDetails {
public:
    static constexpr int kRefreshMs = 1000;

    DiagnosisWindow(QWidget* owner, const FinderSession& session, DiagnosisSources sources);

    // Reads everything again now and asks firewalld anew.
    void Refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Show();

    const FinderSession& session_;
    DiagnosisSources sources_;
    QTimer timer_;
    FirewalldState firewalld_;
    FirewalldQuery query_;
};

}  // namespace kx
