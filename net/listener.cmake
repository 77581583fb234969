# The UDP server component, its receive thread and the hand-off to the
# window thread.
add_library(kx_listener STATIC
    ${CMAKE_CURRENT_LIST_DIR}/datagram_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recent_address_texts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/udp_server.cpp
)
target_link_libraries(kx_listener PUBLIC kx_core Threads::Threads)
