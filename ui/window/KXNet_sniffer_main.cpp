#include "ui/window/KXNet_sniffer_main.h"

#include <QCloseEvent>
#include <QIcon>
#include <QStyle>
#include <QStyleOptionButton>
#include <vector>

#include "core/system_sources.h"
#include "net/icmp_echo.h"
#include "net/neighbour_table.h"
#include "ui/toolkit/colour_map.h"
#include "ui/toolkit/control_boundaries.h"
#include "ui/toolkit/log_colours.h"
#include "ui/toolkit/log_face.h"
#include "ui/toolkit/return_presses_button.h"
#include "ui/toolkit/window_fonts.h"

// The icon lives in a static library's resources, which the linker keeps
// only when something names them.
static void InitIconResources() { Q_INIT_RESOURCE(icons); }

namespace kx {

// The sweeps see the check box through this adapter.
class QtCheckBox : public CheckBox {
public:
    explicit QtCheckBox(QCheckBox* box) : box_(box) {}
    bool Checked() const override { return box_->isChecked(); }
    void SetChecked(bool checked) override { box_->setChecked(checked); }

private:
    QCheckBox* box_;
};

namespace {

// The refresh timer on Qt's event loop: single-shot and precise, never
// before its time.
class QtOneShotTimer : public OneShotTimer {
public:
    explicit QtOneShotTimer(std::function<void()> fire) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
    }
    void Arm(std::chrono::milliseconds after) override { timer_.start(after); }
    void Cancel() override { timer_.stop(); }

private:
    QTimer timer_;
};

}  // namespace

namespace {

constexpr int kClientWidth = 564;
constexpr int kClientHeight = 309;
constexpr std::array<int, kSlotCount> kLampTops{67, 88, 109, 130, 151, 172, 193, 214, 235, 257};

// What a screen reader reads for lamp `row` (from 0) of `colour`: its
// device and its state, "Device 2, lost".
QString LampName(unsigned row, Colour colour) {
    const char* state = colour == Colour::Lime ? "live" : colour == Colour::Red ? "lost" : "unused";
    return QStringLiteral("Device %1, %2").arg(row + 1).arg(QLatin1String(state));
}

FormServices WithDefaults(FormServices services) {
    if (!services.makeEcho) services.makeEcho = [] { return std::make_unique<TPing>(); };
    if (!services.makeArp) services.makeArp = [] { return std::make_unique<NeighbourTable>(); };
    if (!services.makeClock)
        services.makeClock = [] { return std::make_unique<MonotonicTickSource>(); };
    if (!services.makeTimeOfDay)
        services.makeTimeOfDay = [] { return std::make_unique<LocaleTimeOfDay>(); };
    if (!services.loadFonts) services.loadFonts = LoadWindowFonts;
    if (!services.makeRefreshTimer)
        services.makeRefreshTimer = [](std::function<void()> fire) {
            return std::make_unique<QtOneShotTimer>(std::move(fire));
        };
    return services;
}

QPushButton* MakeButton(const QString& caption, int left, int top, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setGeometry(left, top, 75, 25);
    button->setAutoDefault(false);
    PressOnReturn(*button);
    return button;
}

QCheckBox* MakeCheckBox(const QString& caption, int left, int top, int width, QWidget* parent) {
    auto* box = new QCheckBox(caption, parent);
    box->setGeometry(left, top, width, 17);
    return box;
}

// The width that a check box leaves its caption, right of the box itself.
int CaptionRoom(const QCheckBox* box) {
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width();
}

// The captions fit their designed widths in Tahoma; a wider face that stands
// in for it is condensed just enough, the same for both boxes.
void FitCaptions(std::initializer_list<QCheckBox*> boxes) {
    std::vector<TextRoom> captions;
    for (const QCheckBox* box : boxes)
        captions.push_back({box->text(), CaptionRoom(box)});
    const QFont fitted = CondensedToFit((*boxes.begin())->font(), captions);
    for (QCheckBox* box : boxes)
        if (box->font() != fitted) box->setFont(fitted);
}

}  // namespace

TForm1::TForm1(TApplication& application, FormServices services)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      Application(application),
      services_(WithDefaults(std::move(services))) {
    services_.loadFonts();
    setWindowTitle(QStringLiteral("KX7300.NET quick finder"));
    InitIconResources();
    setWindowIcon(QIcon(QStringLiteral(":/kxnet-finder.png")));
    setFixedSize(kClientWidth, kClientHeight);
    setFont(WindowFont());
    BuildControls();

    clock_ = services_.makeClock();
    timeOfDay_ = services_.makeTimeOfDay();
    RefreshTimer =
        services_.makeRefreshTimer([this] { Application.Guard([this] { RefreshTimerTimer(); }); });
    Ping = services_.makeEcho();  // opens the echo service; may throw
    Arp = services_.makeArp();
    BuildSession();
    BuildDeviceMenus();

    Application.SetMainWindow(this);
    Application.Guard([this] { FormCreate(); });
    AnswerList();
}

TForm1::~TForm1() {
    // The listener must stop before the controls its events write go away.
    session_->Stop();
    Application.SetMainWindow(nullptr);
}

void TForm1::BuildSession() {
    logPacketsBox_ = std::make_unique<QtCheckBox>(controls_.cbLogPackets);
    logOthersBox_ = std::make_unique<QtCheckBox>(controls_.cbLogOtherPackets);
    session_ = std::make_unique<FinderSession>(SessionServices{Dispatcher,
                                                               *RefreshTimer,
                                                               *clock_,
                                                               *timeOfDay_,
                                                               *logPacketsBox_,
                                                               *logOthersBox_,
                                                               {},
                                                               false});
    session_->SetProbes(Ping.get(), Arp.get());
    paneWriter_ = std::make_unique<PaneWriter>(*controls_.Memo1);
    announcer_ = std::make_unique<Announcer>(*this);
    // The line first, then its announcement.
    session_->Subscribe(*paneWriter_);
    session_->Subscribe(*announcer_);
    lossNotifications_ = std::make_unique<LossNotifications>(
        services_.settingsPath.isEmpty() ? LossNotifications::DefaultSettingsPath()
                                         : services_.settingsPath,
        services_.notificationBus.value_or(QDBusConnection::sessionBus()));
    session_->Subscribe(lossNotifications_->Events());
    session_->OnRefresh = [this](const RefreshFrame& frame) {
        ApplyRefresh(frame);
        lossNotifications_->Poll(clock_->TickCount());
        Menus_->Refresh();
        if (refreshObserver_) refreshObserver_();
    };
}

void TForm1::BuildControls() {
    controls_.lblKart = new TLabel(QStringLiteral("lblKart"), this);
    controls_.lblKart->move(8, 48);
    for (unsigned i = 0; i < kSlotCount; ++i) {
        controls_.sh[i] = new TShape(this);
        controls_.sh[i]->setGeometry(8, kLampTops[i], 15, 15);
        controls_.sh[i]->setAccessibleName(LampName(i, Colour::Gray));
    }
    for (unsigned i = 0; i < kSlotCount; ++i) {
        controls_.lbl[i] = new TLabel(QStringLiteral("         "), this);
        controls_.lbl[i]->setFont(RowFont());
        controls_.lbl[i]->move(29, kLampTops[i] - 1);
    }
    controls_.Memo1 = new TMemo(this);
    controls_.Memo1->setGeometry(320, 3, 241, 285);
    FollowScreenScale(*controls_.Memo1, controls_.Memo1->viewport());
    controls_.Memo1->setAccessibleName(QStringLiteral("Log"));
    FollowWindowColours(*controls_.Memo1);
    controls_.Memo1->setPlainText(QStringLiteral("Memo1"));

    controls_.Button1 = MakeButton(QStringLiteral("clear"), 8, 8, this);
    controls_.cbLogPackets = MakeCheckBox(QStringLiteral("log Veltrane packets"), 94, 6, 120, this);
    controls_.StatusBar = new TStatusBar(this);
    controls_.StatusBar->setGeometry(0, 290, kClientWidth, 19);
    controls_.btnPing = MakeButton(QStringLiteral("Ping all"), 224, 8, this);
    controls_.btnMac = MakeButton(QStringLiteral("MAC addr."), 224, 39, this);
    controls_.cbLogOtherPackets =
        MakeCheckBox(QStringLiteral("log other packets"), 94, 22, 107, this);
    FitCaptions({controls_.cbLogPackets, controls_.cbLogOtherPackets});
    DrawControlBoundaries(*this, {controls_.Button1, controls_.cbLogPackets, controls_.btnPing,
                                  controls_.btnMac, controls_.cbLogOtherPackets});

    setTabOrder(controls_.Memo1, controls_.Button1);
    setTabOrder(controls_.Button1, controls_.cbLogPackets);
    setTabOrder(controls_.cbLogPackets, controls_.btnPing);
    setTabOrder(controls_.btnPing, controls_.btnMac);
    setTabOrder(controls_.btnMac, controls_.cbLogOtherPackets);
    controls_.Memo1->setFocus();

    connect(controls_.Button1, &QPushButton::clicked, this,
            [this] { Application.Guard([this] { Button1Click(); }); });
    connect(controls_.btnPing, &QPushButton::clicked, this,
            [this] { Application.Guard([this] { btnPingClick(); }); });
    connect(controls_.btnMac, &QPushButton::clicked, this,
            [this] { Application.Guard([this] { btnMacClick(); }); });
}

void TForm1::FormCreate() {
    session_->Clear();
    controls_.Memo1->Clear();
    session_->Start(services_.listenerPort.value_or(kBeaconPort));
}

void TForm1::FormClose() {
    session_->Stop();
    Menus_->Reach().EndProbes();
}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TForm1::Button1Click() {
    controls_.Memo1->Clear();
    session_->Clear();
    lossNotifications_->Forget();
    const RowView idle = IdleRow();
    for (unsigned row = 0; row < kSlotCount; ++row)
        ApplyRow(row, idle);
    Menus_->CloseDetails();
    Menus_->Refresh();
}

void TForm1::btnPingClick() { session_->PingAll(); }

void TForm1::btnMacClick() { session_->QueryHardwareAddresses(); }

void TForm1::RefreshTimerTimer() { session_->RefreshTick(); }

void TForm1::ApplyRefresh(const RefreshFrame& frame) {
    controls_.StatusBar->SetPanelText(0, QString::fromStdString(frame.vendorPanel));
    controls_.StatusBar->SetPanelText(1, QString::fromStdString(frame.otherPanel));
    controls_.lblKart->SetCaption(QString::fromStdString(frame.deviceCountLabel));
    ApplyRows(std::span(frame.rows).first(frame.rowCount));
    // The title carries both counts, so it changes exactly when the badge does.
    if (Application.SetTitle(QString::fromStdString(frame.applicationTitle)))
        Badge.Show(frame.liveCount, session_->Table().DeviceCount);
}

void TForm1::PaintLamp(unsigned row, Colour colour) {
    controls_.sh[row]->SetBrushColor(ToQColor(colour, palette()));
    // Written on change only: each write tells assistive tools about it.
    const QString name = LampName(row, colour);
    if (controls_.sh[row]->accessibleName() != name) controls_.sh[row]->setAccessibleName(name);
}

void TForm1::ApplyRows(std::span<const RowView> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        ApplyRow(static_cast<unsigned>(i), rows[i]);
}

void TForm1::ApplyRow(unsigned row, const RowView& view) {
    PaintLamp(row, view.lamp);
    controls_.lbl[row]->SetCaption(QString::fromStdString(view.caption));
    controls_.lbl[row]->SetColors(FixedColour(view.labelColour),
                                  FixedTextColourOn(view.labelColour));
}

}  // namespace kx
