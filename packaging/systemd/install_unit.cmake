# Installs the service unit, run by `cmake --install` and by CPack: the unit
# names the binary where this installation puts it, so a package (prefix /usr)
# and a local install (e.g. /usr/local) each get a working ExecStart.
# Set by the caller: TOLVANE_UNIT_IN, TOLVANE_BINDIR, TOLVANE_DATADIR (each
# relative to the prefix or absolute) and TOLVANE_UNIT_DIR (relative).
foreach(_dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${TOLVANE_${_dir}}")
    set(_full_${_dir} "${TOLVANE_${_dir}}")
  else()
    set(_full_${_dir} "${CMAKE_INSTALL_PREFIX}/${TOLVANE_${_dir}}")
  endif()
endforeach()
set(TOLVANE_RELAY_PATH "${_full_BINDIR}/tolvane-relay")
set(TOLVANE_EXAMPLE_DEFAULTS "${_full_DATADIR}/tolvane-relay/tolvane-relay.default")
set(_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TOLVANE_UNIT_DIR}/tolvane-relay@.service")
message(STATUS "Installing: ${_unit}")
configure_file("${TOLVANE_UNIT_IN}" "${_unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit}")
