# The "MAC addr." sweep and the hardware-address query over rtnetlink; the
# interfaces' IPv4 addresses over the same.
add_library(kx_hwaddr STATIC
    ${CMAKE_CURRENT_LIST_DIR}/interface_addresses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mac_sweep.cpp
    ${CMAKE_CURRENT_LIST_DIR}/neighbour_messages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/neighbour_probe_time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/neighbour_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netlink_socket.cpp
)
target_link_libraries(kx_hwaddr PUBLIC kx_core)
