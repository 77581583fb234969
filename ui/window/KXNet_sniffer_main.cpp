#include "ui/window/KXNet_sniffer_main.h"

#include <QCloseEvent>
#include <QIcon>
#include <QStyle>
#include <QStyleOptionButton>
#include <vector>

#include "core/intake.h"
#include "core/system_sources.h"
#include "net/icmp_echo.h"
#include "net/mac_sweep.h"
#include "net/neighbour_table.h"
#include "net/ping_sweep.h"
#include "net/udp_exception_entry.h"
#include "ui/desktop/announcer.h"
#include "ui/toolkit/colour_map.h"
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
      IdUDPServer1(Dispatcher),
      Application(application),
      services_(WithDefaults(std::move(services))) {
    services_.loadFonts();
    setWindowTitle(QStringLiteral("KX7300.NET quick finder"));
    InitIconResources();
    setWindowIcon(QIcon(QStringLiteral(":/kxnet-finder.png")));
    setFixedSize(kClientWidth, kClientHeight);
    setFont(WindowFont());
    BuildControls();

    // Taken in at each refresh tick, where a beacon's effect shows anyway, and
    // at once under a flood.
    IdUDPServer1.PromptTakeInAbove = TIdUDPServer::kFloodTakeInAbove;
    IdUDPServer1.OnUDPRead = [this](TIdUDPServer& sender, std::span<const std::uint8_t> data,
                                    const TIdSocketHandle& binding) {
        IdUDPServer1UDPRead(sender, data, binding);
    };
    IdUDPServer1.OnUDPException = [this](TIdUDPServer& sender, const TIdSocketHandle& binding,
                                         const std::string& message) {
        IdUDPServer1UDPException(sender, binding, message);
    };
    RefreshTimer.setInterval(kRefreshIntervalMs);
    RefreshTimer.setSingleShot(false);
    RefreshTimer.setTimerType(Qt::PreciseTimer);  // never before 150 ms
    connect(&RefreshTimer, &QTimer::timeout, this,
            [this] { Application.Guard([this] { RefreshTimerTimer(); }); });

    clock_ = services_.makeClock();
    timeOfDay_ = services_.makeTimeOfDay();
    Ping = services_.makeEcho();  // opens the echo service; may throw
    Arp = services_.makeArp();
    logPacketsBox_ = std::make_unique<QtCheckBox>(cbLogPackets);
    BuildDeviceMenus();

    Application.SetMainWindow(this);
    Application.Guard([this] { FormCreate(); });
}

TForm1::~TForm1() {
    // The listener must stop before the controls its handlers write go away.
    IdUDPServer1.SetActive(false);
    Application.SetMainWindow(nullptr);
}

void TForm1::BuildControls() {
    lblKart = new TLabel(QStringLiteral("lblKart"), this);
    lblKart->move(8, 48);
    for (unsigned i = 0; i < kSlotCount; ++i) {
        sh[i] = new TShape(this);
        sh[i]->setGeometry(8, kLampTops[i], 15, 15);
        sh[i]->setAccessibleName(LampName(i, Colour::Gray));
    }
    for (unsigned i = 0; i < kSlotCount; ++i) {
        lbl[i] = new TLabel(QStringLiteral("         "), this);
        lbl[i]->setFont(RowFont());
        lbl[i]->move(29, kLampTops[i] - 1);
    }
    Memo1 = new TMemo(this);
    Memo1->setGeometry(320, 3, 241, 285);
    eventLog_ = std::make_unique<AnnouncingLog>(*Memo1, *this);
    FollowScreenScale(*Memo1, Memo1->viewport());
    Memo1->setAccessibleName(QStringLiteral("Log"));
    FollowWindowColours(*Memo1);
    Memo1->setPlainText(QStringLiteral("Memo1"));

    Button1 = MakeButton(QStringLiteral("clear"), 8, 8, this);
    cbLogPackets = MakeCheckBox(QStringLiteral("log Veltrane packets"), 94, 6, 120, this);
    StatusBar = new TStatusBar(this);
    StatusBar->setGeometry(0, 290, kClientWidth, 19);
    btnPing = MakeButton(QStringLiteral("Ping all"), 224, 8, this);
    btnMac = MakeButton(QStringLiteral("MAC addr."), 224, 39, this);
    cbLogOtherPackets = MakeCheckBox(QStringLiteral("log other packets"), 94, 22, 107, this);
    FitCaptions({cbLogPackets, cbLogOtherPackets});

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, cbLogPackets);
    setTabOrder(cbLogPackets, btnPing);
    setTabOrder(btnPing, btnMac);
    setTabOrder(btnMac, cbLogOtherPackets);
    Memo1->setFocus();

    connect(Button1, &QPushButton::clicked, this,
            [this] { Application.Guard([this] { Button1Click(); }); });
    connect(btnPing, &QPushButton::clicked, this,
            [this] { Application.Guard([this] { btnPingClick(); }); });
    connect(btnMac, &QPushButton::clicked, this,
            [this] { Application.Guard([this] { btnMacClick(); }); });
}

void TForm1::FormCreate() {
    ResetDeviceTable(Table);
    if (services_.listenerPort) IdUDPServer1.DefaultPort = *services_.listenerPort;
    RefreshTimer.start();
    Memo1->Clear();
    IdUDPServer1.SetActive(true);
}

void TForm1::FormClose() { IdUDPServer1.SetActive(false); }

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TForm1::Button1Click() {
    Memo1->Clear();
    ResetDeviceTable(Table);
    const RowView idle = IdleRow();
    for (unsigned row = 0; row < kSlotCount; ++row)
        ApplyRow(row, idle);
    Menus->CloseDetails();
    NoteTableChange();
}

void TForm1::btnPingClick() {
    IdUDPServer1.TakeInQueued();  // devices heard of before the click are in the table
    ObservedEcho echo(*Ping, *clock_, EchoReport());
    PingAllDevices(Table, echo, *clock_, *Memo1, *logPacketsBox_);
}

// One echo to one device through the same sweep, so that it logs and
// behaves exactly as "Ping all" does with that device alone.
void TForm1::PingOneDevice(unsigned slot) {
    DeviceTable one;
    one.Devices[1].IP = Table.Devices[slot].IP;
    one.DeviceCount = 1;
    ObservedEcho echo(*Ping, *clock_, EchoReport());
    PingAllDevices(one, echo, *clock_, *Memo1, *logPacketsBox_);
}

void TForm1::btnMacClick() {
    IdUDPServer1.TakeInQueued();
    ObservedArp arp(*Arp, ArpReport());
    QueryAllHardwareAddresses(Table, arp, *Memo1, *logPacketsBox_);
}

void TForm1::IdUDPServer1UDPRead(TIdUDPServer&, std::span<const std::uint8_t> AData,
                                 const TIdSocketHandle& ABinding) {
    IntakeFlags flags;
    flags.logBeacons = cbLogPackets->isChecked();
    flags.logOthers = cbLogOtherPackets->isChecked();
    const std::uint32_t arrivalAge = ArrivalAge(ABinding);
    IntakeContext context{*clock_, *timeOfDay_, *eventLog_, arrivalAge};
    kx::IdUDPServer1UDPRead(Table, ABinding.PeerIP, ABinding.PeerPort, AData, flags, context);
    Facts.ObserveIntake(Table, *timeOfDay_, arrivalAge);
    if (ABinding.InterfaceIndex != 0)
        Facts.HeardOn(Table, ABinding.PeerIP, ABinding.InterfaceIndex);
}

void TForm1::IdUDPServer1UDPException(TIdUDPServer&, const TIdSocketHandle& ABinding,
                                      const std::string& AMessage) {
    Memo1->Add(UdpExceptionEntry(ABinding, AMessage));
}

void TForm1::RefreshTimerTimer() {
    RefreshTimer.stop();
    IdUDPServer1.TakeInQueued();
    RefreshDevices(refreshFrame_, Table, clock_->TickCount(), LocaleThousandsSeparator(),
                   *timeOfDay_, *eventLog_);
    ApplyRefresh(refreshFrame_);
    NoteTableChange();
    RefreshTimer.start();
}

void TForm1::ApplyRefresh(const RefreshFrame& frame) {
    StatusBar->SetPanelText(0, QString::fromStdString(frame.vendorPanel));
    StatusBar->SetPanelText(1, QString::fromStdString(frame.otherPanel));
    lblKart->SetCaption(QString::fromStdString(frame.deviceCountLabel));
    ApplyRows(std::span(frame.rows).first(frame.rowCount));
    // The title carries both counts, so it changes exactly when the badge does.
    if (Application.SetTitle(QString::fromStdString(frame.applicationTitle)))
        Badge.Show(frame.liveCount, Table.DeviceCount);
}

void TForm1::PaintLamp(unsigned row, Colour colour) {
    sh[row]->SetBrushColor(ToQColor(colour, palette()));
    // Written on change only: each write tells assistive tools about it.
    const QString name = LampName(row, colour);
    if (sh[row]->accessibleName() != name) sh[row]->setAccessibleName(name);
}

void TForm1::ApplyRows(std::span<const RowView> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        ApplyRow(static_cast<unsigned>(i), rows[i]);
}

void TForm1::ApplyRow(unsigned row, const RowView& view) {
    PaintLamp(row, view.lamp);
    lbl[row]->SetCaption(QString::fromStdString(view.caption));
    lbl[row]->SetColors(FixedColour(view.labelColour), FixedTextColourOn(view.labelColour));
}

}  // namespace kx
