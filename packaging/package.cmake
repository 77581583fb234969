# Installing the finder and packaging it for Debian. ui/ installs the program
# and its icons; this adds the desktop entry and the package's settings.
#   cmake --install <build> --prefix <prefix>     # any prefix
#   cmake --build <build> --target package        # the .deb, for /usr
include(GNUInstallDirs)

set(KX_PACKAGE_NAME kxnet-finder)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/kxnet-finder.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KX_PACKAGE_NAME}
        RENAME copyright)

# The window's typefaces come from a data package, which dpkg-shlibdeps can't
# see. Take the folder and the files from the code that loads them, and ask
# dpkg which package owns them, so that the dependency follows the code.
set(_kx_font_source ${PROJECT_SOURCE_DIR}/ui/window_fonts.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kx_font_source})
file(READ ${_kx_font_source} _kx_font_code)
string(REGEX MATCH "\"(/[^\"]*/)\"" _kx_match "${_kx_font_code}")
set(_kx_font_dir "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\"[A-Za-z0-9_.-]+\\.(ttf|otf|fon)\"" _kx_font_names "${_kx_font_code}")
set(_kx_font_paths "")
foreach(_kx_name IN LISTS _kx_font_names)
    string(REPLACE "\"" "" _kx_name "${_kx_name}")
    list(APPEND _kx_font_paths "${_kx_font_dir}${_kx_name}")
endforeach()

set(KX_FONT_PACKAGES "")
set(KX_FONT_PACKAGE_PROBLEM "")
find_program(KX_DPKG_QUERY dpkg-query)
if(NOT _kx_font_dir OR NOT _kx_font_paths)
    set(KX_FONT_PACKAGE_PROBLEM "no font folder and font files found in ${_kx_font_source}")
elseif(NOT KX_DPKG_QUERY)
    set(KX_FONT_PACKAGE_PROBLEM "dpkg-query is missing, so the package owning ${_kx_font_dir} is unknown")
else()
    execute_process(COMMAND ${KX_DPKG_QUERY} -S ${_kx_font_paths}
                    OUTPUT_VARIABLE _kx_owners ERROR_VARIABLE _kx_owner_errors
                    RESULT_VARIABLE _kx_owner_result)
    if(NOT _kx_owner_result EQUAL 0)
        string(STRIP "${_kx_owner_errors}" _kx_owner_errors)
        set(KX_FONT_PACKAGE_PROBLEM
            "no installed package owns every font of ${_kx_font_dir} (${_kx_owner_errors}); on Debian: apt-get install fonts-wine")
    else()
        # Lines read "pkg[:arch][, pkg[:arch]...]: /path"; skip diversions.
        string(REPLACE "\n" ";" _kx_owner_lines "${_kx_owners}")
        foreach(_kx_line IN LISTS _kx_owner_lines)
            if(_kx_line STREQUAL "" OR _kx_line MATCHES "^diversion ")
                continue()
            endif()
            string(FIND "${_kx_line}" ": /" _kx_colon)
            string(SUBSTRING "${_kx_line}" 0 ${_kx_colon} _kx_names)
            string(REPLACE ", " ";" _kx_names "${_kx_names}")
            foreach(_kx_owner IN LISTS _kx_names)
                string(REGEX REPLACE ":[^:]*$" "" _kx_owner "${_kx_owner}")
                list(APPEND KX_FONT_PACKAGES "${_kx_owner}")
            endforeach()
        endforeach()
        list(REMOVE_DUPLICATES KX_FONT_PACKAGES)
    endif()
endif()
if(KX_FONT_PACKAGE_PROBLEM)
    message(STATUS "Debian package: ${KX_FONT_PACKAGE_PROBLEM}; building the .deb will fail")
else()
    message(STATUS "Debian package: the window fonts come from ${KX_FONT_PACKAGES}")
endif()

# The package installs under /usr; its postinst grants the ICMP permission to
# the program installed there.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(KX_INSTALLED_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/KXNet_sniffer)
configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${CMAKE_BINARY_DIR}/packaging/postinst
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
               GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake.in
               ${CMAKE_BINARY_DIR}/packaging/cpack_checks.cmake @ONLY)

set(KX_PACKAGE_MAINTAINER "The KX.NET quick finder developers"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The KX.NET quick finder developers")
set(CPACK_PACKAGE_CONTACT "${KX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "finds KX7300.NET devices on the local network")
set(CPACK_PACKAGE_DESCRIPTION [=[
KX7300.NET quick finder is a one-window desktop tool that listens for the
12-byte UDP beacons that KX7300.NET devices send from port 9021 and shows
live which of up to ten devices are present, with a log of discoveries and
lost connections. It pings every known device on demand and reads their
hardware addresses and serial numbers from the neighbour table.]=])
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_checks.cmake)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the Qt 6 and C++ libraries
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${KX_FONT_PACKAGES}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcap2-bin)  # setcap, for the postinst
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
