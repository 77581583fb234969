# What a host firewall needs to let the beacons (UDP to port 9021) in: a
# firewalld service and a ufw application profile, both named kxnet-finder,
# each installed where its tool reads it:
#   sudo firewall-cmd --add-service=kxnet-finder
#   sudo ufw allow kxnet-finder
# firewalld reads its packaged services under the prefix's lib/ (so
# /usr/lib/firewalld/services for the Debian package). ufw reads profiles
# from /etc/ufw/applications.d alone: that is where the profile goes when the
# prefix is /usr (the package), and below any other prefix
# (PREFIX/etc/ufw/applications.d), so that an install never writes outside
# its prefix. Both go in the package kxnet-finder-firewall, which both
# programs' packages recommend (packaging/package.cmake); there the profile
# is a conffile (KX_FIREWALL_CONFFILES, for the package's control files).
set(KX_FIREWALLD_SERVICE_DIR lib/firewalld/services
    CACHE STRING "Where the firewalld service kxnet-finder.xml is installed (relative: under the prefix)")

install(FILES ${CMAKE_CURRENT_LIST_DIR}/kxnet-finder.xml
        DESTINATION ${KX_FIREWALLD_SERVICE_DIR} COMPONENT firewall)
# The folder is chosen when installing, since the package's prefix (/usr) is
# not the one configured.
set(KX_UFW_PROFILE ${CMAKE_CURRENT_LIST_DIR}/kxnet-finder.ufw)
string(CONFIGURE [[
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(_kx_ufw_dir /etc/ufw/applications.d)
    else()
        set(_kx_ufw_dir "${CMAKE_INSTALL_PREFIX}/etc/ufw/applications.d")
    endif()
    file(INSTALL DESTINATION "${_kx_ufw_dir}" TYPE FILE RENAME kxnet-finder
         FILES "@KX_UFW_PROFILE@")
]] _kx_install_ufw_profile @ONLY)
install(CODE "${_kx_install_ufw_profile}" COMPONENT firewall)

set(KX_FIREWALL_CONFFILES ${CMAKE_BINARY_DIR}/packaging/firewall/conffiles)
file(WRITE ${KX_FIREWALL_CONFFILES} "/etc/ufw/applications.d/kxnet-finder\n")
