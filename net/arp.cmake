# The RFC 5227 address probe over an ARP packet socket, for "Reach from this
# computer".
add_library(kx_arp STATIC
    ${CMAKE_CURRENT_LIST_DIR}/arp_packet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arp_probe.cpp
)
target_link_libraries(kx_arp PUBLIC kx_core)
