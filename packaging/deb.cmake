# The Debian package, built by cpack from the install rules (packaging/install.cmake).
# scripts/package.sh configures with the prefix /usr and runs cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dizidodurozava)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install code writes paths from CMAKE_INSTALL_PREFIX: with DESTDIR staging, that is
# the real prefix, and the unit's absolute /lib/systemd/system lands in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network reputation daemon for a Linux firewall host")
set(CPACK_PACKAGE_DESCRIPTION
    "dizidodurozava watches one network interface with libpcap, judges
the source address of every new packet against reputation data held in
memory (downloaded blocklists, DNS blocklists, a categorised feed, GeoIP
country rules, whitelists) and blocks bad addresses for a limited time on
a local kernel ipset, a Proxmox cluster-firewall IPSet, a pfSense alias or
a FortiGate address group. It also takes addresses from FortiGate and KATA
syslog messages, serves a small REST API and is the command a CrowdSec
custom bouncer runs.")
set(CPACK_PACKAGE_CONTACT "dizidodurozava maintainers <maintainers@users.noreply.c-seed-4e15c252.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime libraries come from dpkg-shlibdeps; ipset is run only to load the CyberCrime
# feed into a kernel set.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ipset)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "memcached, crowdsec-custom-bouncer")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
