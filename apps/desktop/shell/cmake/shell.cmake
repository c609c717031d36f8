# The application shell: platform layer (window, asset scheme, invoke bridge,
# plugins), dispatcher, settings, state, the application and its tests.

set(LARKSPINE_SHELL_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(LARKSPINE_WEB_DIR ${PROJECT_SOURCE_DIR}/apps/desktop/web)

# Build-time asset embedder: Brotli-compressed frontend with hashed names.
add_executable(larkspine-embed-assets ${LARKSPINE_SHELL_DIR}/tools/embed_assets.cpp)
target_compile_options(larkspine-embed-assets PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-embed-assets PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)

set(LARKSPINE_WEB_INPUTS
  ${LARKSPINE_WEB_DIR}/index.html ${LARKSPINE_WEB_DIR}/src/index.css ${LARKSPINE_WEB_DIR}/src/index.js)
set(LARKSPINE_EMBEDDED_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${LARKSPINE_EMBEDDED_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND larkspine-embed-assets ${LARKSPINE_EMBEDDED_ASSETS} ${LARKSPINE_WEB_INPUTS}
  DEPENDS larkspine-embed-assets ${LARKSPINE_WEB_INPUTS}
  COMMENT "Embedding the frontend assets"
  VERBATIM)

# The platform layer and settings need nothing of the store.
add_library(larkspine-desktop-platform OBJECT
  ${LARKSPINE_SHELL_DIR}/src/lib/app_config.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/app_handle.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/shell.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/plugin_dialog.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/plugin_notification.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/plugin_opener.cpp
  ${LARKSPINE_SHELL_DIR}/src/settings/settings.cpp
  ${LARKSPINE_EMBEDDED_ASSETS})
target_include_directories(larkspine-desktop-platform
  PUBLIC ${LARKSPINE_SHELL_DIR}/include
  PRIVATE ${LARKSPINE_SHELL_DIR}/src)
target_compile_options(larkspine-desktop-platform PRIVATE ${LARKSPINE_WARNINGS})
set_target_properties(larkspine-desktop-platform PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(larkspine-desktop-platform PUBLIC
  larkspine-mail-core nlohmann_json::nlohmann_json larkspine::asio
  PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::GIO PkgConfig::BROTLI)
target_link_libraries(larkspine-mail-desktop PUBLIC larkspine-desktop-platform)

if(BUILD_TESTING)
larkspine_test(larkspine-desktop-shell-unit-tests
  SOURCES
    ${LARKSPINE_SHELL_DIR}/tests/shell/settings_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/app_config_test.cpp
  DEPS larkspine-desktop-platform
  LABEL larkspine-mail-desktop)
endif()

# State, dispatcher and the application need the store and the custody area.
if(TARGET larkspine-mail-store AND TARGET larkspine-desktop-custody AND TARGET larkspine-mail-openpgp)
  set(LARKSPINE_SHELL_APP ON)
endif()
if(NOT LARKSPINE_SHELL_APP)
  message(STATUS "larkspine: the store is not built yet; the shell's state, dispatcher and application are left out")
  return()
endif()

target_sources(larkspine-mail-desktop PRIVATE
  ${LARKSPINE_SHELL_DIR}/src/state/setup.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/frontend_json.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/dispatcher.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/entry.cpp)
target_link_libraries(larkspine-mail-desktop PUBLIC larkspine-mail-store larkspine-mail-openpgp)
if(TARGET larkspine-mail-mime)
  target_link_libraries(larkspine-mail-desktop PUBLIC larkspine-mail-mime)
  target_compile_definitions(larkspine-mail-desktop PRIVATE LARKSPINE_HAVE_MIME)
endif()

add_executable(larkspine-mail ${LARKSPINE_SHELL_DIR}/src/main.cpp)
target_compile_options(larkspine-mail PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-mail PRIVATE larkspine-mail-desktop)

# Test-only: never installed.
add_executable(larkspine-mail-harness ${LARKSPINE_SHELL_DIR}/tests/harness/harness_main.cpp)
target_compile_options(larkspine-mail-harness PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-mail-harness PRIVATE larkspine-mail-desktop)

if(BUILD_TESTING)
larkspine_test(larkspine-desktop-shell-tests
  SOURCES
    ${LARKSPINE_SHELL_DIR}/tests/shell/frontend_json_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/startup_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/dispatcher_test.cpp
  DEPS larkspine-mail-desktop larkspine-desktop-test-support
  LABEL larkspine-mail-desktop)

# The real window under a private X server and gnome-keyring; the harness is
# started by the tests themselves (directly or through WebKitWebDriver).
set(CMAKE_CROSSCOMPILING_EMULATOR ${LARKSPINE_SHELL_DIR}/tests/support/run-with-keyring.sh)
larkspine_test(larkspine-desktop-shell-e2e-tests
  SOURCES
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_support.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_test.cpp
  DEPS larkspine-desktop-test-support larkspine-mail-core
  LABEL larkspine-mail-desktop
  TIMEOUT 300)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
add_dependencies(larkspine-desktop-shell-e2e-tests larkspine-mail-harness larkspine-mail)
endif()

larkspine_bench(
  SOURCES
    ${LARKSPINE_SHELL_DIR}/bench/shell_bench.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_support.cpp
  DEPS larkspine-mail-desktop larkspine-desktop-test-support)
if(TARGET bench_shell)
  target_include_directories(bench_shell PRIVATE ${LARKSPINE_SHELL_DIR}/tests/shell ${LARKSPINE_SHELL_DIR}/tests)
  add_dependencies(bench_shell larkspine-mail-harness)
endif()
