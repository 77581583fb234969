// The window's side of --list: the table "Copy device list" copies, with
// the names of the names file, to a kxnet-finder-watch --list of its user.
#include <iostream>

#include "session/device_list.h"
#include "session/list_request.h"
#include "ui/window/KXNet_sniffer_main.h"

namespace kx {

void TForm1::AnswerList() {
    // A window whose port another program holds hears nothing: its empty
    // table would hide the devices from a --list that can still find them
    // its own way (a raw copy of the port), so it answers nobody.
    if (!services_.listPlace || !session_->Listener().Active()) return;
    const auto table = [this](bool json) {
        return DeviceList(
            json, session_->Table(), session_->Facts(), clock_->TickCount(),
            [this](unsigned index) { return Interfaces->Lookup(index); }, Menus_->Names());
    };
    // The normal start is silent; only a place that can't be had is said,
    // in one line: the window goes on without answering, no box.
    listAnswering_ = ListAnswering::Start(
        *services_.listPlace,
        [table](std::string_view request) { return ListReply(request, table); },
        [](const std::string& line) { std::cerr << line << std::endl; });
}

}  // namespace kx
