# The end-to-end test drives the real host executable in gateway mode.
add_dependencies(test_engine tavrin-host x11_window)
target_compile_definitions(test_engine PRIVATE TAVRIN_HOST_EXECUTABLE="$<TARGET_FILE:tavrin-host>")
