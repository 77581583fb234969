# The internet checksum, shared with the beacon simulator.
add_library(kx_checksum STATIC ${CMAKE_CURRENT_LIST_DIR}/internet_checksum.cpp)
target_include_directories(kx_checksum PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# The ICMP echo component and the "Ping all" sweep.
add_library(kx_echo STATIC
    ${CMAKE_CURRENT_LIST_DIR}/echo_status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/icmp_echo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/icmp_packet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ping_sweep.cpp
)
target_include_directories(kx_echo PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kx_echo PUBLIC kx_core kx_checksum)
