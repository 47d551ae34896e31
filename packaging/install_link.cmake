# Run by `cmake --install`: makes ${TAVRIN_LINK_DIR}/${TAVRIN_LINK_NAME} a relative symbolic
# link to ${TAVRIN_LINK_TARGET_DIR}/${TAVRIN_LINK_NAME}. Folders that are not absolute lie
# under the prefix given when installing, so `cmake --install --prefix` moves the link too;
# DESTDIR is honoured like every other installed file.
foreach(dir TAVRIN_LINK_DIR TAVRIN_LINK_TARGET_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(RELATIVE_PATH target "${TAVRIN_LINK_DIR}" "${TAVRIN_LINK_TARGET_DIR}/${TAVRIN_LINK_NAME}")
set(link "$ENV{DESTDIR}${TAVRIN_LINK_DIR}/${TAVRIN_LINK_NAME}")
message(STATUS "Installing: ${link} -> ${target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${TAVRIN_LINK_DIR}")
file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
