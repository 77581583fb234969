#include "tests/support/x_client.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kx::test {

namespace {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> Own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

}  // namespace

XClient::XClient(const std::string& display) {
    int screenNumber = 0;
    auto* connection = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        throw std::runtime_error("cannot connect to X display " + display);
    }
    connection_ = connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    root_ = screens.data->root;
}

XClient::~XClient() { xcb_disconnect(static_cast<xcb_connection_t*>(connection_)); }

std::uint32_t XClient::Atom(const char* name) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    auto reply = Own(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    if (!reply) throw std::runtime_error(std::string("cannot intern atom ") + name);
    return reply->atom;
}

bool XClient::IsMappedWindowOf(std::uint32_t window, int pid) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    auto attributes = Own(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    if (pidAtom_ == 0) pidAtom_ = Atom("_NET_WM_PID");
    auto property = Own(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1),
        nullptr));
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4)
        return false;
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(property.get()), sizeof value);
    return static_cast<int>(value) == pid;
}

std::uint32_t XClient::FindMappedWindowOf(int pid) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    auto tree = Own(xcb_query_tree_reply(connection, xcb_query_tree(connection, root_), nullptr));
    if (!tree) throw std::runtime_error("X query tree failed");
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        if (IsMappedWindowOf(children[i], pid)) return children[i];
    return 0;
}

std::uint32_t XClient::WaitForMappedWindowOf(int pid, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        if (const std::uint32_t window = FindMappedWindowOf(pid)) return window;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return 0;
}

void XClient::RequestClose(std::uint32_t window) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = Atom("WM_PROTOCOLS");
    message.data.data32[0] = Atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    auto cookie = xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                         reinterpret_cast<const char*>(&message));
    if (auto* error = xcb_request_check(connection, cookie)) {
        std::free(error);
        throw std::runtime_error("sending the close request failed");
    }
}

}  // namespace kx::test
