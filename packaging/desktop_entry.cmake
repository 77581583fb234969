# The desktop entry is written when it is installed, not when the tree is
# configured: its Exec line depends on the prefix `cmake --install --prefix`
# chooses then (install_desktop_entry.cmake).
#   kx_install_desktop_entry(<entry> [COMPONENT <component>])
function(kx_install_desktop_entry entry)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
    set(component "")
    if(arg_COMPONENT)
        set(component COMPONENT ${arg_COMPONENT})
    endif()
    get_filename_component(name ${entry} NAME)
    install(CODE "
        set(KX_DESKTOP_TEMPLATE [==[${entry}]==])
        set(KX_DESKTOP_OUTPUT [==[${CMAKE_BINARY_DIR}/packaging/installed/${name}]==])
        set(KX_DESKTOP_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
        set(KX_DESKTOP_PROGRAM KXNet_sniffer)
        set(CMAKE_INSTALL_DATADIR [==[${CMAKE_INSTALL_DATADIR}]==])
        include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/install_desktop_entry.cmake]==])
        " ${component})
endfunction()
