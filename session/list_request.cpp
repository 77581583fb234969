#include "session/list_request.h"

namespace kx {

std::string ListRequest(bool json) { return json ? "list json" : "list text"; }

std::string ListReply(std::string_view request,
                      const std::function<std::string(bool json)>& table) {
    for (const bool json : {false, true})
        if (request == ListRequest(json)) return "ok\n" + table(json);
    return "error unknown request\n";
}

}  // namespace kx
