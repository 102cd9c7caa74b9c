# Runs at install time (cmake --install, cpack): writes the systemd unit and the bouncer
# example with the executable's installed path in place of /usr/bin/dizidodurozava (and
# the unit with the default file's), then installs them with the default file. Expects DZ_BINDIR, DZ_DOCDIR, DZ_SYSTEMD_UNITDIR, DZ_PACKAGING_SOURCE and
# DZ_PACKAGING_STAGE from the install rules.

function(dz_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Debian's packages keep their units in /lib/systemd/system; other prefixes keep them
# below the prefix, where systemd also looks (/usr/local/lib/systemd/system).
function(dz_unit_dir out)
  if(DZ_SYSTEMD_UNITDIR)
    dz_full_path(dir "${DZ_SYSTEMD_UNITDIR}")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(dir "/lib/systemd/system")
  else()
    set(dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# The unit's default file: /etc/default for the prefix /usr, as Debian has it; below any
# other prefix so that an install there writes nothing outside it.
function(dz_default_dir out)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(${out} "/etc/default" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/etc/default" PARENT_SCOPE)
  endif()
endfunction()

# Copies a packaging file into the stage with the installed paths, then installs it.
function(dz_install_rewritten name destination)
  dz_full_path(bindir "${DZ_BINDIR}")
  dz_full_path(docdir "${DZ_DOCDIR}")
  dz_default_dir(defaultdir)
  file(READ "${DZ_PACKAGING_SOURCE}/${name}" text)
  string(REPLACE "/usr/bin/dizidodurozava" "${bindir}/dizidodurozava" text "${text}")
  string(REPLACE "/usr/share/doc/dizidodurozava" "${docdir}" text "${text}")
  string(REPLACE "/etc/default/dizidodurozava" "${defaultdir}/dizidodurozava" text "${text}")
  file(WRITE "${DZ_PACKAGING_STAGE}/${name}" "${text}")
  file(INSTALL DESTINATION "${destination}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${DZ_PACKAGING_STAGE}/${name}")
endfunction()

dz_unit_dir(dz_unitdir)
dz_full_path(dz_docdir "${DZ_DOCDIR}")
dz_install_rewritten(dizidodurozava.service "${dz_unitdir}")
dz_install_rewritten(crowdsec-custom-bouncer.yaml "${dz_docdir}/examples")
dz_default_dir(dz_defaultdir)
file(INSTALL DESTINATION "${dz_defaultdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${DZ_PACKAGING_SOURCE}/dizidodurozava.default" RENAME dizidodurozava)
