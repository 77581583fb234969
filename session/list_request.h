// The exchange of `kxnet-finder-watch --list` on a finder's answering socket
// (control_server.h), spoken by the watch and by the window alike: the
// client sends one line, "list text" or "list json"; the finder answers
// "ok" and the table, or "error" and why, and closes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kx {

// The request line for the table in text or JSON, without its '\n'.
std::string ListRequest(bool json);

// The whole reply to one request line: "ok\n" and `table(json)` for a list
// request, else an error line.
std::string ListReply(std::string_view request, const std::function<std::string(bool json)>& table);

}  // namespace kx
