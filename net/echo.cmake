# What the beacon simulator shares with net/: the internet checksum and the
# owned descriptor (owned_fd.h).
add_library(kx_net_base STATIC ${CMAKE_CURRENT_LIST_DIR}/internet_checksum.cpp)

# The ICMP echo component and the "Ping all" sweep.
add_library(kx_echo STATIC
    ${CMAKE_CURRENT_LIST_DIR}/echo_status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/icmp_echo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/icmp_packet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ping_sweep.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_hint.cpp
)
target_link_libraries(kx_echo PUBLIC kx_core kx_net_base)
