# What a host firewall needs to let the beacons (UDP to port 9021) in: a
# firewalld service and a ufw application profile, both named kxnet-finder,
# each installed where its tool reads it:
#   sudo firewall-cmd --add-service=kxnet-finder
#   sudo ufw allow kxnet-finder
# firewalld reads its packaged services under the prefix's lib/ (so
# /usr/lib/firewalld/services for the Debian package); ufw reads profiles
# from /etc/ufw/applications.d alone, so that one is absolute, and a file
# there is a conffile of the package (KX_FIREWALL_CONFFILES, for the
# package's control files).
set(KX_FIREWALLD_SERVICE_DIR lib/firewalld/services
    CACHE STRING "Where the firewalld service kxnet-finder.xml is installed (relative: under the prefix)")
set(KX_UFW_APPLICATIONS_DIR /etc/ufw/applications.d
    CACHE STRING "Where the ufw application profile kxnet-finder is installed")

install(FILES ${CMAKE_CURRENT_LIST_DIR}/kxnet-finder.xml
        DESTINATION ${KX_FIREWALLD_SERVICE_DIR} COMPONENT firewall)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kxnet-finder.ufw
        DESTINATION ${KX_UFW_APPLICATIONS_DIR} RENAME kxnet-finder COMPONENT firewall)

set(KX_FIREWALL_CONFFILES "")
if(IS_ABSOLUTE ${KX_UFW_APPLICATIONS_DIR})
    set(KX_FIREWALL_CONFFILES ${CMAKE_BINARY_DIR}/packaging/firewall/conffiles)
    file(WRITE ${KX_FIREWALL_CONFFILES} "${KX_UFW_APPLICATIONS_DIR}/kxnet-finder\n")
endif()
