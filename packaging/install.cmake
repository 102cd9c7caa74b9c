# Install rules: the executable, the systemd unit, the README and the CrowdSec custom
# bouncer example. Included by the top-level CMakeLists.txt; the Debian package is made
# from these same rules (packaging/deb.cmake).
include(GNUInstallDirs)

set(DZ_SYSTEMD_UNITDIR "" CACHE STRING
    "Directory of the systemd unit; empty: /lib/systemd/system for the prefix /usr, else PREFIX/lib/systemd/system")

install(TARGETS dizidodurozava RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit and the bouncer example name the executable by its installed path, which
# `cmake --install --prefix` may still change: they are written at install time.
install(CODE "
  set(DZ_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(DZ_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(DZ_SYSTEMD_UNITDIR \"${DZ_SYSTEMD_UNITDIR}\")
  set(DZ_PACKAGING_SOURCE \"${CMAKE_CURRENT_LIST_DIR}\")
  set(DZ_PACKAGING_STAGE \"${CMAKE_BINARY_DIR}/packaging\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-paths.cmake\")
")
