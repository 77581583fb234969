# Installing the finder and packaging it for Debian, as three packages from
# one source: kxnet-finder (the window; ui/ installs the program and its
# icons), kxnet-finder-watch (the program without a window and its service;
# no Qt, no fonts, so a server gets only what it links) and
# kxnet-finder-firewall (architecture-independent: the firewalld service and
# the ufw profile of packaging/firewall/, which both programs need to hear
# beacons through a host firewall, so both packages recommend it). This adds
# each one's changelog and copyright, the programs' manual pages, the
# window's desktop entry and AppStream metadata, the watch's service, and
# the packages' settings.
#   cmake --install <build> --prefix <prefix>     # any prefix, everything
#   cmake --build <build> --target package        # the three .debs, for /usr
# Every install() names its component: window, watch or firewall (ui/ and
# watch/ set theirs as their folder's default).
include(GNUInstallDirs)

set(KX_PACKAGE_NAME kxnet-finder)  # the source, and the window's package
set(KX_WATCH_PACKAGE_NAME kxnet-finder-watch)
# Named for what it holds rather than "-common": it is what a host firewall
# needs for the finder, and nothing else shared goes in it.
set(KX_FIREWALL_PACKAGE_NAME kxnet-finder-firewall)

set(KX_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KX_PACKAGE_NAME})
set(KX_WATCH_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KX_WATCH_PACKAGE_NAME})
set(KX_FIREWALL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KX_FIREWALL_PACKAGE_NAME})

# The menu entry and the AppStream metadata are named by the application id.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)
kx_install_desktop_entry(${CMAKE_CURRENT_LIST_DIR}/${KX_APPLICATION_ID}.desktop COMPONENT window)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/${KX_APPLICATION_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KX_PACKAGE_DOC_DIR} RENAME copyright
        COMPONENT window)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KX_WATCH_DOC_DIR} RENAME copyright
        COMPONENT watch)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KX_FIREWALL_DOC_DIR} RENAME copyright
        COMPONENT firewall)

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
# kx_install_compressed(<file in the build folder> <component> <destination>
#                       [<component> <destination>]...)
function(kx_install_compressed file)
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${file}.gz COMMAND ${KX_GZIP} -9n --keep --force ${file}
                       DEPENDS ${file} VERBATIM)
    add_custom_target(kx_compress_${name} ALL DEPENDS ${file}.gz)
    set(places ${ARGN})
    while(places)
        list(POP_FRONT places component destination)
        install(FILES ${file}.gz DESTINATION ${destination} COMPONENT ${component})
    endwhile()
endfunction()
# One source, one changelog: each package carries it.
configure_file(${_kx_changelog} ${CMAKE_BINARY_DIR}/packaging/changelog COPYONLY)
kx_install_compressed(${CMAKE_BINARY_DIR}/packaging/changelog window ${KX_PACKAGE_DOC_DIR}
                      watch ${KX_WATCH_DOC_DIR} firewall ${KX_FIREWALL_DOC_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/KXNet_sniffer.1.in ${CMAKE_BINARY_DIR}/packaging/KXNet_sniffer.1
               @ONLY)
kx_install_compressed(${CMAKE_BINARY_DIR}/packaging/KXNet_sniffer.1 window ${CMAKE_INSTALL_MANDIR}/man1)
# kxnet-finder-watch (watch/ installs the program): its manual page and its
# service, which stays disabled until the administrator enables it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kxnet-finder-watch.1.in
               ${CMAKE_BINARY_DIR}/packaging/kxnet-finder-watch.1 @ONLY)
kx_install_compressed(${CMAKE_BINARY_DIR}/packaging/kxnet-finder-watch.1 watch
                      ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kxnet-finder-watch.service DESTINATION lib/systemd/system
        COMPONENT watch)
# The Prometheus alert rules for the watch's metrics (packaging/prometheus/,
# when there) go with the watch as examples.
if(IS_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/prometheus)
    install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/prometheus DESTINATION ${KX_WATCH_DOC_DIR}/examples
            COMPONENT watch)
endif()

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

# The packages install under /usr; each postinst grants the ICMP permission
# to its program installed there. The watch's maintainer scripts also look
# after its service as debhelper's would.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(KX_INSTALLED_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/KXNet_sniffer)
set(KX_INSTALLED_WATCH ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kxnet-finder-watch)
set(KX_WATCH_UNIT kxnet-finder-watch.service)
# Both postinst scripts give their program the ICMP permission the same way.
file(READ ${CMAKE_CURRENT_LIST_DIR}/icmp_permission.sh KX_ICMP_PERMISSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/icmp_permission.sh)
set(_kx_script_permissions FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${CMAKE_BINARY_DIR}/packaging/postinst
               @ONLY ${_kx_script_permissions})
foreach(_kx_script IN ITEMS postinst prerm postrm)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/watch/${_kx_script}.in
                   ${CMAKE_BINARY_DIR}/packaging/watch/${_kx_script} @ONLY ${_kx_script_permissions})
endforeach()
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
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_checks.cmake)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# One .deb per component, named as Debian names them: the window, the watch
# and the firewall's files (packaging/firewall/).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL window firewall watch)
set(CPACK_COMPONENT_WINDOW_GROUP window)
set(CPACK_COMPONENT_FIREWALL_GROUP firewall)
set(CPACK_COMPONENT_WATCH_GROUP watch)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${KX_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's libraries, with their versions, from dpkg-shlibdeps: Qt 6
# and the C++ library for the window, whatever the watch links for the watch
# (a library added to it shows up by itself).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# kxnet-finder: the window. It stands alone; the watch is only suggested.
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${KX_PACKAGE_NAME})
# The first line of each description is its synopsis (no summary is set, so
# that CPack prepends none).
set(CPACK_DEBIAN_WINDOW_DESCRIPTION [=[finds KX7300.NET devices on the local network
KX7300.NET quick finder is a one-window desktop tool that listens for the
12-byte UDP beacons that KX7300.NET devices send from port 9021 and shows
live which of up to ten devices are present, with a log of discoveries and
lost connections. It pings every known device on demand and reads their
hardware addresses and serial numbers from the neighbour table.]=])
string(REPLACE ";" ", " CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "${KX_FONT_PACKAGES}")
# setcap, for the postinst; Qt's Wayland platform, for a native window
# there; the firewall's definitions, for the commands the window's diagnosis
# gives.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "libcap2-bin, qt6-wayland, ${KX_FIREWALL_PACKAGE_NAME}")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS ${KX_WATCH_PACKAGE_NAME})
set(CPACK_DEBIAN_WINDOW_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst)

# kxnet-finder-watch: no window, no Qt, no fonts; for servers and scripts.
set(CPACK_DEBIAN_WATCH_PACKAGE_NAME ${KX_WATCH_PACKAGE_NAME})
set(CPACK_DEBIAN_WATCH_DESCRIPTION [=[watches for KX7300.NET devices from servers and scripts, without a window
kxnet-finder-watch listens for the 12-byte UDP beacons that KX7300.NET
devices send from port 9021 and writes one line or JSON object per
discovery, lost or re-established connection, ping result and hardware
address, for scripts, servers and the journal. It needs no display and no
toolkit. A hardened systemd service is included, disabled until enabled.]=])
# setcap, for the postinst; the firewall's definitions, so that a server
# can let the beacons in.
set(CPACK_DEBIAN_WATCH_PACKAGE_RECOMMENDS "libcap2-bin, ${KX_FIREWALL_PACKAGE_NAME}")
# 1.0.0 shipped kxnet-finder-watch inside kxnet-finder: this package takes
# the file over from it.
set(CPACK_DEBIAN_WATCH_PACKAGE_BREAKS "${KX_PACKAGE_NAME} (<< 1.1.0)")
set(CPACK_DEBIAN_WATCH_PACKAGE_REPLACES "${KX_PACKAGE_NAME} (<< 1.1.0)")
set(CPACK_DEBIAN_WATCH_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/watch/postinst ${CMAKE_BINARY_DIR}/packaging/watch/prerm
    ${CMAKE_BINARY_DIR}/packaging/watch/postrm)

# kxnet-finder-firewall: data alone, the same on every architecture. It
# replaces nothing: no released package held its files.
set(CPACK_DEBIAN_FIREWALL_PACKAGE_NAME ${KX_FIREWALL_PACKAGE_NAME})
set(CPACK_DEBIAN_FIREWALL_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_FIREWALL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_FIREWALL_DESCRIPTION [=[firewalld and ufw definitions for the KX.NET quick finder
The KX.NET quick finder (kxnet-finder, kxnet-finder-watch) listens for the
12-byte UDP beacons that KX7300.NET devices send to port 9021. This package
holds a firewalld service and a ufw application profile, both named
kxnet-finder, that let those beacons through a host firewall:
"firewall-cmd --add-service=kxnet-finder" or "ufw allow kxnet-finder".]=])
set(CPACK_DEBIAN_FIREWALL_PACKAGE_CONTROL_EXTRA ${KX_FIREWALL_CONFFILES})
include(CPack)
