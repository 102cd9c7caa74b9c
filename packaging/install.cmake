# Install rules: the executable, the systemd unit and its default file, the README, the
# manual page, the bash completion, the changelog and copyright, and the CrowdSec custom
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

# The manual page and the bash completion come from the built executable's option
# listing (scripts/gen-manpage.sh), so they list exactly the options it has.
set(DZ_MANPAGE ${CMAKE_BINARY_DIR}/packaging/dizidodurozava.8)
set(DZ_COMPLETION ${CMAKE_BINARY_DIR}/packaging/dizidodurozava.bash-completion)
set(DZ_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${DZ_CHANGELOG} @ONLY)
add_custom_command(
  OUTPUT ${DZ_MANPAGE}.gz ${DZ_COMPLETION}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/gen-manpage.sh $<TARGET_FILE:dizidodurozava> ${DZ_MANPAGE} ${DZ_COMPLETION}
  COMMAND gzip -9nf ${DZ_MANPAGE}
  DEPENDS dizidodurozava ${CMAKE_SOURCE_DIR}/scripts/gen-manpage.sh
          ${CMAKE_CURRENT_LIST_DIR}/bash-completion/dizidodurozava
  COMMENT "Manual page and bash completion from the option listing"
  VERBATIM)
# Debian wants the changelog of a package compressed at the highest level, without a
# timestamp, so that the same tree makes the same file.
add_custom_command(
  OUTPUT ${DZ_CHANGELOG}.gz
  COMMAND gzip -9nkf ${DZ_CHANGELOG}
  DEPENDS ${DZ_CHANGELOG}
  VERBATIM)
add_custom_target(dz_option_docs ALL DEPENDS ${DZ_MANPAGE}.gz ${DZ_COMPLETION} ${DZ_CHANGELOG}.gz)

install(FILES ${DZ_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${DZ_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME dizidodurozava)
install(FILES ${DZ_CHANGELOG}.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
