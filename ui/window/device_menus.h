// The menus that lead from a found device to reaching it, and the log pane's
// own menu. A right-click on an occupied lamp or row opens that device's menu;
// the menu key or Shift+F10 opens, on a button or check box, a menu holding
// "Devices" (one submenu per known device, the window's own entries and
// "Why is nothing heard?"), and in the log pane the pane's standard menu with
// "Save log…", "Copy device list", "Why is nothing heard?" and "Devices"
// added. Unused rows give no menu. It also keeps the rows' tooltips (the
// device's name, why it can't be reached), the details windows, one per
// device, the diagnosis window, and the names file that "Name…" writes.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/device_facts.h"
#include "core/device_report.h"
#include "core/device_table.h"
#include "ui/toolkit/label.h"
#include "ui/toolkit/memo.h"
#include "ui/toolkit/shape.h"
#include "ui/window/device_details.h"
#include "ui/window/device_reach.h"
#include "ui/window/diagnosis_window.h"
#include "ui/window/names_file.h"

namespace kx {

struct DeviceMenuServices {
    std::function<void(unsigned slot)> ping;  // one echo, logged as "Ping all" logs it
    std::function<std::uint32_t()> now;       // TickCount
    std::function<void(const std::function<void()>&)> guard;  // the error report
    InterfaceLookup interfaces;
    DeviceReachServices reach;  // "Reach from this computer"
    // The names file; empty: WindowNamesPath().
    std::string namesPath;
    // Entries of the window's own at the end of the "Devices" menu.
    std::function<void(QMenu& devices)> extendDevicesMenu;
    // "Why is nothing heard?": a new diagnosis window, owned by `owner`.
    std::function<DiagnosisWindow*(QWidget& owner)> makeDiagnosis;
};

class DeviceMenus : public QObject {
public:
    DeviceMenus(QWidget& window, const DeviceTable& table, const DeviceFactsTable& facts,
                TMemo& log, const std::array<TShape*, kSlotCount>& lamps,
                const std::array<TLabel*, kSlotCount>& rows, const std::vector<QWidget*>& controls,
                DeviceMenuServices services);
    ~DeviceMenus() override;

    // The menus as they would open now; nullptr for a slot that is not in use.
    std::unique_ptr<QMenu> DeviceMenu(unsigned slot);
    std::unique_ptr<QMenu> ControlMenu();
    std::unique_ptr<QMenu> LogMenu(const QPoint& viewportPosition);

    void SaveLog();
    void CopyDeviceList();
    void ShowDetails(unsigned slot);
    DeviceDetails* Details(unsigned slot) const { return details_.at(slot - 1); }
    // "Why is nothing heard?", one window, kept open across the clear command.
    void ShowDiagnosis();
    DiagnosisWindow* Diagnosis() const { return diagnosis_; }
    // The clear command closes every details window.
    void CloseDetails();
    // Tooltips and open details windows, written only where they changed.
    void Refresh();
    // The names file's names, as last read.
    const DeviceNames& Names() const { return names_.Names(); }
    // "Name…": asks for the slot's name and writes it to the names file.
    void NameDevice(unsigned slot);

    DeviceReach& Reach() { return *reach_; }
    // Where the device of a slot was heard, for the reach.
    DeviceReach::Target ReachTarget(unsigned slot) const;

    // Where "Save log…" writes; the default asks with a file dialog. An empty
    // answer saves nothing.
    std::function<QString()> chooseLogFile;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool InUse(unsigned slot) const { return slot >= 1 && slot <= table_.DeviceCount; }
    void FillDeviceMenu(QMenu& menu, unsigned slot);
    void AddDevicesMenu(QMenu& menu);
    void AddDiagnosisEntry(QMenu& menu);
    void OpenInBrowser(unsigned slot);
    void AddReachEntry(QMenu& menu, unsigned slot);
    void ReachChanged(const DeviceReach::Target& target, DeviceReach::State state);
    // Runs `action` for the slot when it still holds the device it was built for.
    void OnSlot(QAction* action, unsigned slot, std::function<void()> what);
    void Show(std::unique_ptr<QMenu> menu, const QPoint& globalPosition);
    QString DetailsText(unsigned slot) const;
    QString DeviceMenuTitle(unsigned slot) const;
    // The slot's tooltip, and in `description` the same as plain text.
    QString Tooltip(unsigned slot, QString& description) const;
    bool OpenFromKeyboard(QWidget* widget);

    QWidget& window_;
    const DeviceTable& table_;
    const DeviceFactsTable& facts_;
    TMemo& log_;
    std::array<TShape*, kSlotCount> lamps_;
    std::array<TLabel*, kSlotCount> rows_;
    std::vector<QWidget*> controls_;
    DeviceMenuServices services_;
    std::array<QPointer<DeviceDetails>, kSlotCount> details_{};
    QPointer<DiagnosisWindow> diagnosis_;
    std::array<QString, kSlotCount> tooltips_{};
    NamesFile names_;
    std::unique_ptr<DeviceReach> reach_;
};

}  // namespace kx
