# Run by `cmake --install`: writes the gateway's systemd user unit into
# ${TAVRIN_UNIT_DIR}, naming the executable's link in ${TAVRIN_LINK_DIR} by its full path.
# Folders that are not absolute lie under the prefix given when installing, so the unit
# names the installed program whatever `cmake --install --prefix` says.
foreach(dir TAVRIN_UNIT_DIR TAVRIN_LINK_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(TAVRIN_BINDIR "${TAVRIN_LINK_DIR}")
get_filename_component(name "${TAVRIN_UNIT_TEMPLATE}" NAME_WE)
set(unit "$ENV{DESTDIR}${TAVRIN_UNIT_DIR}/${name}.service")
message(STATUS "Installing: ${unit}")
configure_file("${TAVRIN_UNIT_TEMPLATE}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
