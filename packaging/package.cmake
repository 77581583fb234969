# Installing the finder and packaging it for Debian. ui/ installs the program
# and its icons; this adds the desktop entry, the AppStream metadata, the
# manual page, the changelog and the copyright, and the package's settings.
#   cmake --install <build> --prefix <prefix>     # any prefix
#   cmake --build <build> --target package        # the .deb, for /usr
include(GNUInstallDirs)

set(KX_PACKAGE_NAME kxnet-finder)

set(KX_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KX_PACKAGE_NAME})

# The menu entry and the AppStream metadata are named by the application id.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)
kx_install_desktop_entry(${CMAKE_CURRENT_LIST_DIR}/${KX_APPLICATION_ID}.desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/${KX_APPLICATION_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KX_PACKAGE_DOC_DIR} RENAME copyright)

# The changelog and the manual page go in compressed, as Debian wants them
# (gzip -9n: best compression, no name or time stamp, so the bytes repeat).
# The changelog's newest entry must be this version.
set(_kx_changelog ${CMAKE_CURRENT_LIST_DIR}/changelog)
file(STRINGS ${_kx_changelog} _kx_changelog_head LIMIT_COUNT 1)
if(NOT _kx_changelog_head MATCHES "^${KX_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with '${_kx_changelog_head}': "
                        "its newest entry must be ${KX_PACKAGE_NAME} (${PROJECT_VERSION})")
endif()
# So must the AppStream metadata's newest release.
file(READ ${CMAKE_CURRENT_LIST_DIR}/${KX_APPLICATION_ID}.metainfo.xml _kx_metainfo)
if(NOT _kx_metainfo MATCHES "<release version=\"${PROJECT_VERSION}\"")
    message(FATAL_ERROR "packaging/${KX_APPLICATION_ID}.metainfo.xml must name release "
                        "${PROJECT_VERSION}")
endif()
find_program(KX_GZIP gzip REQUIRED)
function(kx_install_compressed file destination)  # file: in the build folder
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${file}.gz COMMAND ${KX_GZIP} -9n --keep --force ${file}
                       DEPENDS ${file} VERBATIM)
    add_custom_target(kx_compress_${name} ALL DEPENDS ${file}.gz)
    install(FILES ${file}.gz DESTINATION ${destination})
endfunction()
configure_file(${_kx_changelog} ${CMAKE_BINARY_DIR}/packaging/changelog COPYONLY)
kx_install_compressed(${CMAKE_BINARY_DIR}/packaging/changelog ${KX_PACKAGE_DOC_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/KXNet_sniffer.1.in ${CMAKE_BINARY_DIR}/packaging/KXNet_sniffer.1
               @ONLY)
kx_install_compressed(${CMAKE_BINARY_DIR}/packaging/KXNet_sniffer.1 ${CMAKE_INSTALL_MANDIR}/man1)
# kxnet-finder-watch (watch/ installs the program): its manual page and an
# example service, which stays disabled until the administrator enables it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kxnet-finder-watch.1.in
               ${CMAKE_BINARY_DIR}/packaging/kxnet-finder-watch.1 @ONLY)
kx_install_compressed(${CMAKE_BINARY_DIR}/packaging/kxnet-finder-watch.1 ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kxnet-finder-watch.service DESTINATION lib/systemd/system)

# The window's typefaces (ui/toolkit/window_fonts.cmake) come from a data package,
# which dpkg-shlibdeps can't see. Ask dpkg which package owns the files, so
# that the dependency follows the list the window loads.
set(KX_FONT_PACKAGES "")
set(KX_FONT_PACKAGE_PROBLEM "")
find_program(KX_DPKG_QUERY dpkg-query)
if(NOT KX_DPKG_QUERY)
    set(KX_FONT_PACKAGE_PROBLEM "dpkg-query is missing, so the package owning ${KX_WINDOW_FONT_DIR} is unknown")
else()
    execute_process(COMMAND ${KX_DPKG_QUERY} -S ${KX_WINDOW_FONTS}
                    OUTPUT_VARIABLE _kx_owners ERROR_VARIABLE _kx_owner_errors
                    RESULT_VARIABLE _kx_owner_result)
    if(NOT _kx_owner_result EQUAL 0)
        string(STRIP "${_kx_owner_errors}" _kx_owner_errors)
        set(KX_FONT_PACKAGE_PROBLEM
            "no installed package owns every font of ${KX_WINDOW_FONT_DIR} (${_kx_owner_errors}); on Debian: apt-get install fonts-wine")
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

set(KX_PACKAGE_MAINTAINER "The KX.NET quick finder developers <kxnet-finder@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
if(NOT KX_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    message(FATAL_ERROR "KX_PACKAGE_MAINTAINER is '${KX_PACKAGE_MAINTAINER}'; "
                        "the Debian package needs 'Name <address>'")
endif()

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
hardware addresses and serial numbers from the neighbour table.
kxnet-finder-watch does the same without a window, writing one line or JSON
object per event, for scripts, servers and the journal.]=])
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_checks.cmake)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the Qt 6 and C++ libraries
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${KX_FONT_PACKAGES}")
# setcap, for the postinst; Qt's Wayland platform, for a native window there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst ${KX_FIREWALL_CONFFILES})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
