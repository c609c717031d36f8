# Secret custody: keychain, app lock, OpenPGP key store and the account
# OpenPGP engine. Built as an object library so its tests do not need the
# window and webview parts of the back end.
set(LARKSPINE_CUSTODY_DIR ${CMAKE_CURRENT_SOURCE_DIR})

add_library(larkspine-desktop-custody OBJECT
  ${LARKSPINE_CUSTODY_DIR}/src/credentials/keychain.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/credentials/secret_service.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/credentials/db_master_key.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/applock/applock.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/applock/applock_file.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/applock/key_material.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/pgp_store/atomic_write.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/pgp_store/pgp_store.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/pgp_engine/pgp_engine.cpp
  ${LARKSPINE_CUSTODY_DIR}/src/pgp_engine/secret_export.cpp)
target_include_directories(larkspine-desktop-custody
  PUBLIC ${LARKSPINE_CUSTODY_DIR}/include
  PRIVATE ${LARKSPINE_CUSTODY_DIR}/src)
target_compile_options(larkspine-desktop-custody PRIVATE ${LARKSPINE_WARNINGS})
set_target_properties(larkspine-desktop-custody PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(larkspine-desktop-custody PUBLIC
  larkspine-mail-core larkspine-crypto larkspine-mail-crypto larkspine-mail-openpgp nlohmann_json::nlohmann_json
  PkgConfig::SODIUM PkgConfig::RNP)
# The Secret Service backend is the one file here that uses libsecret (and so
# GLib); private, so no other source of the area or the engine sees its headers.
target_link_libraries(larkspine-desktop-custody PRIVATE PkgConfig::SECRET)

# Test support shared with the other back-end tests: an in-memory keychain
# with injectable failures, temporary directories and the real-keyring helpers.
# Only the tests and benchmarks use it; the fuzz flavour builds without tests.
if(BUILD_TESTING OR LARKSPINE_BENCH)
  add_library(larkspine-desktop-test-support STATIC
    ${LARKSPINE_CUSTODY_DIR}/tests/support/fake_keychain.cpp
    ${LARKSPINE_CUSTODY_DIR}/tests/support/temp_dir.cpp
    ${LARKSPINE_CUSTODY_DIR}/tests/support/real_keyring.cpp)
  target_include_directories(larkspine-desktop-test-support PUBLIC ${LARKSPINE_CUSTODY_DIR}/tests)
  target_compile_options(larkspine-desktop-test-support PRIVATE ${LARKSPINE_WARNINGS})
  target_link_libraries(larkspine-desktop-test-support PUBLIC larkspine-desktop-custody PkgConfig::SECRET)
endif()

# Runs each test in its own session bus with a fresh, unlocked gnome-keyring.
set(LARKSPINE_KEYRING_WRAPPER ${LARKSPINE_CUSTODY_DIR}/tests/support/run-with-keyring.sh)

# larkspine_keyring_test(<name> ...): larkspine_test whose every test (and the
# test listing) runs under the keyring wrapper. Shared with the other areas.
function(larkspine_keyring_test name)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LARKSPINE_KEYRING_WRAPPER})
  larkspine_test(${name} ${ARGN})
endfunction()

if(BUILD_TESTING)
  larkspine_test(larkspine-desktop-custody-tests
    SOURCES
      ${LARKSPINE_CUSTODY_DIR}/tests/custody/credentials_test.cpp
      ${LARKSPINE_CUSTODY_DIR}/tests/custody/applock_file_test.cpp
      ${LARKSPINE_CUSTODY_DIR}/tests/custody/applock_test.cpp
      ${LARKSPINE_CUSTODY_DIR}/tests/custody/pgp_store_test.cpp
      ${LARKSPINE_CUSTODY_DIR}/tests/custody/pgp_engine_test.cpp
    DEPS larkspine-desktop-test-support
    LABEL larkspine-mail-desktop)

  larkspine_keyring_test(larkspine-desktop-keyring-tests
    SOURCES ${LARKSPINE_CUSTODY_DIR}/tests/custody/secret_service_test.cpp
    DEPS larkspine-desktop-test-support
    LABEL larkspine-mail-desktop)
endif()

# Benchmarks (not part of the test run). Named after the area so that the
# shell's own bench_shell stays free.
if(LARKSPINE_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bench_custody ${LARKSPINE_CUSTODY_DIR}/bench/custody_bench.cpp)
  target_compile_options(bench_custody PRIVATE ${LARKSPINE_WARNINGS})
  target_link_libraries(bench_custody PRIVATE larkspine-desktop-test-support benchmark::benchmark
                                              benchmark::benchmark_main)
endif()

larkspine_fuzz(applock_file SOURCES ${LARKSPINE_CUSTODY_DIR}/fuzz/applock_file_fuzz.cpp DEPS larkspine-desktop-custody)
larkspine_fuzz(pgp_file SOURCES ${LARKSPINE_CUSTODY_DIR}/fuzz/pgp_file_fuzz.cpp DEPS larkspine-desktop-custody)
