#include "ui/window/diagnosis_window.h"

#include "net/ufw_files.h"
#include "net/up_interfaces.h"

namespace kx {

DiagnosisWindow::DiagnosisWindow(QWidget* owner, const FinderSession& session,
                                 DiagnosisSources sources)
    : DeviceDetails(QStringLiteral("Why is nothing heard?"), owner),
      session_(session),
      sources_(std::move(sources)),
      query_([this](const FirewalldState& state) {
          firewalld_ = state;
          Show();
      }) {
    if (!sources_.interfaces) sources_.interfaces = [] { return UpInterfaces(); };
    if (!sources_.ufw) sources_.ufw = [] { return ReadUfwFiles(); };
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
    resize(640, 420);
}

void DiagnosisWindow::Refresh() {
    query_.Start();
    Show();
}

void DiagnosisWindow::Show() {
    DiagnosisFacts facts;
    facts.interfaces = sources_.interfaces().value_or(std::vector<InterfaceState>{});
    facts.datagramsByInterface = session_.DatagramsByInterface();
    facts.listening = session_.Running();
    facts.firewalld = firewalld_;
    facts.ufw = JudgeUfw(sources_.ufw());
    SetText(QString::fromStdString(DiagnosisText(facts)));
}

void DiagnosisWindow::showEvent(QShowEvent* event) {
    DeviceDetails::showEvent(event);
    Refresh();
    timer_.start();
}

void DiagnosisWindow::hideEvent(QHideEvent* event) {
    timer_.stop();
    DeviceDetails::hideEvent(event);
}

}  // namespace kx
