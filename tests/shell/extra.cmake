# The shell's tests link the desktop module's pieces too (window icon, single instance,
# path commands), and start the real executables with the module beside them.
target_link_libraries(test_shell PRIVATE tavrin_desktop)
add_dependencies(test_shell tavrin tavrin-host)
# Stand-in modules for the loader's tests, one folder each, every one named as the real one.
foreach(kind matching other-interface no-entry)
  add_library(fake_desktop_module_${kind} MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_desktop_module.cpp)
  target_link_libraries(fake_desktop_module_${kind} PRIVATE tavrin_headers)
  set_target_properties(fake_desktop_module_${kind} PROPERTIES PREFIX "" OUTPUT_NAME tavrin-desktop SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake-desktop-modules/${kind})
  add_dependencies(test_shell fake_desktop_module_${kind})
endforeach()
target_compile_definitions(fake_desktop_module_matching PRIVATE FAKE_INTERFACE=tavrin::shell::kDesktopModuleInterface)
target_compile_definitions(fake_desktop_module_other-interface PRIVATE FAKE_INTERFACE=99)
target_compile_definitions(test_shell PRIVATE
  TAVRIN_FAKE_DESKTOP_MODULES="${CMAKE_CURRENT_BINARY_DIR}/fake-desktop-modules"
  TAVRIN_PROGRAM_DIR="$<TARGET_FILE_DIR:tavrin>")
