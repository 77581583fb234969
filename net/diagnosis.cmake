# What "Why is nothing heard?" reads of this computer: the interfaces that
# are up with their networks, and ufw's files.
add_library(kx_diagnosis_sources STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ufw_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/up_interfaces.cpp
)
target_link_libraries(kx_diagnosis_sources PUBLIC kx_core)
