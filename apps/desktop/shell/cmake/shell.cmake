# The application shell: the engine (runtime, state, settings, commands) with
# no window toolkit, the platform layer (window, asset scheme, invoke bridge,
# plugins, GLib main loop) that implements the engine's ports, the application
# and its tests.

set(LARKSPINE_SHELL_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(LARKSPINE_WEB_DIR ${PROJECT_SOURCE_DIR}/apps/desktop/web)
set(LARKSPINE_DIST_DIR ${PROJECT_SOURCE_DIR}/apps/desktop/dist)

# ---- the engine ----
add_library(larkspine-desktop-engine STATIC
  ${LARKSPINE_SHELL_DIR}/src/runtime/runtime.cpp
  ${LARKSPINE_SHELL_DIR}/src/runtime/engine.cpp
  ${LARKSPINE_SHELL_DIR}/src/runtime/local_files.cpp
  ${LARKSPINE_SHELL_DIR}/src/state/setup.cpp
  ${LARKSPINE_SHELL_DIR}/src/settings/settings.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/args.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/registry.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/accounts.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/attachments.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/settings.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/applock.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/pgp.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/messages.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/reading.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/changes.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/wire/common.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/wire/error.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/wire/accounts.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/wire/messages.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/wire/applock.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/wire/pgp.cpp
  ${LARKSPINE_SHELL_DIR}/src/message_cache/summaries.cpp
  ${LARKSPINE_SHELL_DIR}/src/message_cache/remember.cpp
  ${LARKSPINE_SHELL_DIR}/src/message_cache/lookup.cpp
  ${LARKSPINE_SHELL_DIR}/src/message_cache/search_index.cpp
  ${LARKSPINE_SHELL_DIR}/src/change_store/change_store.cpp
  ${LARKSPINE_SHELL_DIR}/src/accounts/records.cpp
  ${LARKSPINE_SHELL_DIR}/src/accounts/with_account.cpp
  ${LARKSPINE_SHELL_DIR}/src/accounts/add_remove.cpp
  ${LARKSPINE_SHELL_DIR}/src/accounts/legacy_import.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/folders.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/server_checks.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/listing.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/reading.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/sync.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/server_changes.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/bulk_changes.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/compose.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/submit.cpp
  ${LARKSPINE_SHELL_DIR}/src/mail_ops/send.cpp
  ${LARKSPINE_SHELL_DIR}/src/outbox_store/drain.cpp
  ${LARKSPINE_SHELL_DIR}/src/outbox_store/commands.cpp
  ${LARKSPINE_SHELL_DIR}/src/commands/compose.cpp
  ${LARKSPINE_SHELL_DIR}/src/mailbox_cache/mailbox_cache.cpp
  ${LARKSPINE_SHELL_DIR}/src/background_sync/tick.cpp
  ${LARKSPINE_SHELL_DIR}/src/background_sync/pass.cpp
  ${LARKSPINE_SHELL_DIR}/src/background_sync/replay.cpp)
target_include_directories(larkspine-desktop-engine
  PUBLIC ${LARKSPINE_SHELL_DIR}/include
  PRIVATE ${LARKSPINE_SHELL_DIR}/src)
target_compile_options(larkspine-desktop-engine PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-desktop-engine PUBLIC
  larkspine-desktop-custody larkspine-mail-core larkspine-mail-store larkspine-mail-openpgp larkspine-mail-mime
  larkspine-mail-imap larkspine-mail-smtp larkspine-mail-pgpmime nlohmann_json::nlohmann_json larkspine::asio
  OpenSSL::Crypto)

# The engine never links the window toolkit, the webview or GLib.
get_target_property(engine_links larkspine-desktop-engine LINK_LIBRARIES)
foreach(forbidden PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::GIO PkgConfig::GLIB)
  if(forbidden IN_LIST engine_links)
    message(FATAL_ERROR "larkspine-desktop-engine must not link ${forbidden}")
  endif()
endforeach()

# ---- the embedded frontend ----
# Build-time asset embedder: every file of the built frontend, Brotli-compressed.
add_executable(larkspine-embed-assets ${LARKSPINE_SHELL_DIR}/tools/embed_assets.cpp)
target_compile_options(larkspine-embed-assets PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-embed-assets PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)

set(LARKSPINE_EMBEDDED_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
# The frontend build writes apps/desktop/dist (index.html and the hashed
# script and style sheet); it runs again whenever a frontend source changes.
find_program(LARKSPINE_NPM npm)
file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${LARKSPINE_WEB_DIR}/src/*)
set(web_inputs ${web_sources} ${LARKSPINE_WEB_DIR}/index.html ${LARKSPINE_WEB_DIR}/vite.config.js
               ${LARKSPINE_WEB_DIR}/package.json ${LARKSPINE_WEB_DIR}/package-lock.json)
add_custom_command(
  OUTPUT ${LARKSPINE_DIST_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${LARKSPINE_WEB_DIR} -DNPM=${LARKSPINE_NPM}
          -P ${LARKSPINE_SHELL_DIR}/tools/build_web_dist.cmake
  DEPENDS ${web_inputs} ${LARKSPINE_SHELL_DIR}/tools/build_web_dist.cmake
  COMMENT "Building the frontend"
  VERBATIM)
add_custom_command(
  OUTPUT ${LARKSPINE_EMBEDDED_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND larkspine-embed-assets ${LARKSPINE_EMBEDDED_ASSETS} ${LARKSPINE_DIST_DIR}
  DEPENDS larkspine-embed-assets ${LARKSPINE_DIST_DIR}/index.html
  COMMENT "Embedding the frontend assets"
  VERBATIM)

# ---- the platform layer ----
add_library(larkspine-desktop-platform OBJECT
  ${LARKSPINE_SHELL_DIR}/src/lib/app_config.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/app_handle.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/shell.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/single_instance.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/plugin_dialog.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/plugin_notification.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/plugin_opener.cpp
  ${LARKSPINE_SHELL_DIR}/src/lib/entry.cpp
  ${LARKSPINE_EMBEDDED_ASSETS})
target_include_directories(larkspine-desktop-platform
  PUBLIC ${LARKSPINE_SHELL_DIR}/include
  PRIVATE ${LARKSPINE_SHELL_DIR}/src)
target_compile_options(larkspine-desktop-platform PRIVATE ${LARKSPINE_WARNINGS})
set_target_properties(larkspine-desktop-platform PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(larkspine-desktop-platform PUBLIC
  larkspine-desktop-engine PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::GIO PkgConfig::BROTLI)
target_link_libraries(larkspine-mail-desktop PUBLIC larkspine-desktop-platform larkspine-desktop-engine)

add_executable(larkspine-mail ${LARKSPINE_SHELL_DIR}/src/main.cpp)
target_compile_options(larkspine-mail PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-mail PRIVATE larkspine-mail-desktop)

# Test-only: never installed.
add_executable(larkspine-mail-harness ${LARKSPINE_SHELL_DIR}/tests/harness/harness_main.cpp)
target_compile_options(larkspine-mail-harness PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-mail-harness PRIVATE larkspine-mail-desktop larkspine-mail-policy-testing)

if(BUILD_TESTING)
# The engine without a display: the registry's transcripts against a temporary
# data directory and the real keyring, the runtime and the include check.
larkspine_test(larkspine-desktop-engine-tests
  SOURCES
    ${LARKSPINE_SHELL_DIR}/tests/engine/registry_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/runtime_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/settings_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/startup_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/wire_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/include_check_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/accounts_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/changes_dialogue_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/sent_copy_dialogue_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/compose_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/message_cache/summaries_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/message_cache/remember_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/background_sync/tick_test.cpp
  DEPS larkspine-desktop-engine larkspine-desktop-test-support larkspine-mail-policy-testing
  LABEL larkspine-mail-desktop)

larkspine_keyring_test(larkspine-desktop-engine-keyring-tests
  SOURCES
    ${LARKSPINE_SHELL_DIR}/tests/engine/transcript_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/accounts_servers_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/messages_servers_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/changes_servers_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/offline_changes_servers_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/bulk_kill_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/send_servers_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/engine/outbox_kill_test.cpp
  DEPS larkspine-desktop-engine larkspine-desktop-test-support larkspine-mail-imap-testing
       larkspine-mail-smtp-testing larkspine::sqlcipher
  LABEL larkspine-mail-desktop)
# The send tests drive the outbox drain directly, with their own clock.
target_include_directories(larkspine-desktop-engine-keyring-tests PRIVATE ${LARKSPINE_SHELL_DIR}/src)
# The engine in a child process that the kill tests end with SIGKILL.
add_executable(larkspine-desktop-command-runner ${LARKSPINE_SHELL_DIR}/tests/engine/command_runner_main.cpp)
target_compile_options(larkspine-desktop-command-runner PRIVATE ${LARKSPINE_WARNINGS})
target_link_libraries(larkspine-desktop-command-runner PRIVATE larkspine-desktop-engine)
add_dependencies(larkspine-desktop-engine-keyring-tests larkspine-desktop-command-runner)

# The drain in a process of its own, for the kill test to end at random.
add_executable(larkspine-outbox-drain-child ${LARKSPINE_SHELL_DIR}/tests/engine/outbox_drain_child.cpp)
target_compile_options(larkspine-outbox-drain-child PRIVATE ${LARKSPINE_WARNINGS})
target_include_directories(larkspine-outbox-drain-child PRIVATE ${LARKSPINE_SHELL_DIR}/src)
target_link_libraries(larkspine-outbox-drain-child PRIVATE larkspine-desktop-engine larkspine-mail-policy-testing)
add_dependencies(larkspine-desktop-engine-keyring-tests larkspine-outbox-drain-child)
target_compile_definitions(larkspine-desktop-engine-keyring-tests
                           PRIVATE LARKSPINE_OUTBOX_DRAIN_CHILD="$<TARGET_FILE:larkspine-outbox-drain-child>")

# The background task against the real servers and a notification service on
# the private session bus; posting goes through the platform's notifier.
larkspine_keyring_test(larkspine-desktop-background-sync-tests
  SOURCES
    ${LARKSPINE_SHELL_DIR}/tests/background_sync/background_sync_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/background_sync/sync_support.cpp
  DEPS larkspine-mail-desktop larkspine-desktop-test-support larkspine-mail-imap-testing
       larkspine-mail-smtp-testing
  LABEL larkspine-mail-desktop)

larkspine_test(larkspine-desktop-shell-unit-tests
  SOURCES ${LARKSPINE_SHELL_DIR}/tests/shell/app_config_test.cpp
  DEPS larkspine-mail-desktop larkspine-desktop-test-support
  LABEL larkspine-mail-desktop)

# The real window under a private X server and gnome-keyring; the harness is
# started by the tests themselves (directly or through WebKitWebDriver).
set(CMAKE_CROSSCOMPILING_EMULATOR ${LARKSPINE_SHELL_DIR}/tests/support/run-with-keyring.sh)
larkspine_test(larkspine-desktop-shell-e2e-tests
  SOURCES
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_support.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_keyboard_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_pointer.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_mailbox_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_reader_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/harness_accounts_test.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/harness_process_test.cpp
  DEPS larkspine-desktop-test-support larkspine-desktop-engine larkspine-mail-core larkspine-mail-imap-testing
       larkspine-mail-smtp-testing PkgConfig::XTST
  LABEL larkspine-mail-desktop
  TIMEOUT 300)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
add_dependencies(larkspine-desktop-shell-e2e-tests larkspine-mail-harness larkspine-mail)
endif()

larkspine_bench(
  SOURCES
    ${LARKSPINE_SHELL_DIR}/bench/shell_bench.cpp
    ${LARKSPINE_SHELL_DIR}/bench/accounts_bench.cpp
    ${LARKSPINE_SHELL_DIR}/bench/changes_bench.cpp
    ${LARKSPINE_SHELL_DIR}/bench/background_sync_bench.cpp
    ${LARKSPINE_SHELL_DIR}/bench/send_bench.cpp
    ${LARKSPINE_SHELL_DIR}/bench/window_bench.cpp
    ${LARKSPINE_SHELL_DIR}/bench/messages_bench.cpp
    ${LARKSPINE_SHELL_DIR}/tests/shell/e2e_support.cpp
  DEPS larkspine-desktop-engine larkspine-desktop-test-support PkgConfig::ARGON2 PkgConfig::RNP
       larkspine-mail-imap-testing larkspine-mail-smtp-testing)
if(TARGET bench_shell)
  target_include_directories(bench_shell PRIVATE ${LARKSPINE_SHELL_DIR}/tests/shell ${LARKSPINE_SHELL_DIR}/tests
                                                 ${LARKSPINE_SHELL_DIR}/src)
  add_dependencies(bench_shell larkspine-mail-harness)
  # The reader case's reference: WebKitGTK alone loading the same HTML, run
  # by bench_shell from its own folder.
  add_executable(bench_webkit_reference EXCLUDE_FROM_ALL ${LARKSPINE_SHELL_DIR}/bench/webkit_reference.cpp)
  target_compile_options(bench_webkit_reference PRIVATE ${LARKSPINE_WARNINGS})
  target_link_libraries(bench_webkit_reference PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
  add_dependencies(bench_shell bench_webkit_reference)
endif()
