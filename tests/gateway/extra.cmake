# The gateway tests drive the real host executable, the set-up command and the host-file
# provisioning tool.
add_dependencies(test_gateway tavrin-host tavrin-gateway-setup tavrin_provision_host)
target_compile_definitions(test_gateway PRIVATE
  TAVRIN_HOST_EXECUTABLE="$<TARGET_FILE:tavrin-host>"
  TAVRIN_SETUP_EXECUTABLE="$<TARGET_FILE:tavrin-gateway-setup>"
  TAVRIN_PROVISION_TOOL="$<TARGET_FILE:tavrin_provision_host>")
