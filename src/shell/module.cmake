# The embedded web UI: every file of ui/ is Brotli-compressed into constant data of
# the desktop module, with the hashes of its scripts and the application icon.
add_executable(tavrin_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(tavrin_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE TAVRIN_UI_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(TAVRIN_APP_ICON ${PROJECT_SOURCE_DIR}/icons/icon.png)
set(TAVRIN_EMBEDDED_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${TAVRIN_EMBEDDED_ASSETS}
  COMMAND tavrin_embed_assets ${TAVRIN_EMBEDDED_ASSETS} ${PROJECT_SOURCE_DIR}/ui ${TAVRIN_APP_ICON}
  DEPENDS tavrin_embed_assets ${TAVRIN_UI_FILES} ${TAVRIN_APP_ICON}
  COMMENT "Embedding the web UI"
  VERBATIM)
target_sources(tavrin_app_objects PRIVATE ${TAVRIN_EMBEDDED_ASSETS})
