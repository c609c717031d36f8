# Helpers shared by every library: warnings, sanitizers, tests, benchmarks, fuzzers.

set(LARKSPINE_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports a false mismatched-new-delete on coroutine frames.
  list(APPEND LARKSPINE_WARNINGS -Wno-mismatched-new-delete)
endif()
if(LARKSPINE_WERROR)
  list(APPEND LARKSPINE_WARNINGS -Werror)
endif()

# The fuzz targets are built in the sanitizer build, beside the tests.
if(LARKSPINE_FUZZ)
  set(LARKSPINE_SANITIZE ON)
endif()
if(LARKSPINE_SANITIZE)
  # No vptr check: the system's JavaScriptCore (not instrumented) calls this
  # binary's copies of libstdc++ templates on its own objects, whose vtables
  # carry no type information, and the check then stops the window wrongly.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# How much longer than usual the tests wait before they give up: the shared
# helper in cmake/testing/larkspine/testing/waits.hpp, which every test and
# benchmark sees, and each test's CTest time-out.
set(LARKSPINE_TEST_WAIT_SCALE 1)
if(LARKSPINE_TSAN)
  set(LARKSPINE_TEST_WAIT_SCALE 4)
endif()
add_library(larkspine_test_waits INTERFACE)
target_include_directories(larkspine_test_waits INTERFACE ${CMAKE_CURRENT_LIST_DIR}/testing)
target_compile_definitions(larkspine_test_waits INTERFACE LARKSPINE_TEST_WAIT_SCALE=${LARKSPINE_TEST_WAIT_SCALE})

# ThreadSanitizer cannot share a build with AddressSanitizer, nor with the
# fuzz targets' coverage: it is a flavour of its own.
if(LARKSPINE_TSAN)
  if(LARKSPINE_SANITIZE OR LARKSPINE_FUZZ)
    message(FATAL_ERROR "LARKSPINE_TSAN cannot be combined with LARKSPINE_SANITIZE or LARKSPINE_FUZZ")
  endif()
  # -Wno-tsan: Asio's handler blocks hold a fence that ThreadSanitizer does
  # not model; the handler queues they guard are locked, which it does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  # Every program of the flavour (tests and the children they start) reads the
  # committed suppressions without any environment set up.
  add_library(larkspine_tsan_options OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan/default_options.cpp)
  target_compile_definitions(larkspine_tsan_options PRIVATE
    LARKSPINE_TSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/tsan/suppressions.txt")
  link_libraries(larkspine_tsan_options)
endif()

find_package(GTest REQUIRED)

# Every listed source must exist: a missing one stops the configuration, so a
# file renamed or removed without its list is found at once, not at link time.
function(larkspine_existing_sources out)
  set(found "")
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${path} OR src MATCHES "^\\$<" OR src MATCHES "^${CMAKE_BINARY_DIR}")
      list(APPEND found ${src})
    else()
      message(FATAL_ERROR "larkspine: ${src} is listed but does not exist")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
include(GoogleTest)

# larkspine_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# The target is named like its directory; public headers live in include/.
function(larkspine_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  larkspine_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${LARKSPINE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# larkspine_test(<name> SOURCES ... [DEPS ...] [LABEL <dir>])
# Registers every GoogleTest case with CTest, labelled with the library's directory name.
function(larkspine_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    get_filename_component(ARG_LABEL ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${LARKSPINE_TEST_WAIT_SCALE}")
  larkspine_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  set(build_it ${BUILD_TESTING})
  # The ThreadSanitizer build runs only the tests of the store, custody and engine.
  if(LARKSPINE_TSAN)
    file(RELATIVE_PATH area ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT area MATCHES "^(libs/larkspine-mail-store|apps/desktop/custody|apps/desktop/engine)(/|$)")
      set(build_it OFF)
    endif()
  endif()
  # Without testing the target still exists (callers may add to it) but is not built.
  if(build_it)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${LARKSPINE_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main larkspine_test_waits)
  target_compile_definitions(${name} PRIVATE
    LARKSPINE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    LARKSPINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT build_it)
    return()
  endif()
  # Listing the cases starts the binary, which is slower under ThreadSanitizer too.
  math(EXPR discovery_timeout "60 * ${LARKSPINE_TEST_WAIT_SCALE}")
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                       DISCOVERY_TIMEOUT ${discovery_timeout})
endfunction()

# larkspine_bench(<dir name> SOURCES ... DEPS ...) builds bench_<dir name>.
function(larkspine_bench)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  find_package(benchmark REQUIRED)
  larkspine_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  # Without benchmarks the target still exists but is not built.
  if(LARKSPINE_BENCH)
    add_executable(bench_${dir} ${ARG_SOURCES})
  else()
    add_executable(bench_${dir} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(bench_${dir} PRIVATE ${LARKSPINE_WARNINGS})
  target_link_libraries(bench_${dir} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main
                                              larkspine_test_waits)
endfunction()

# larkspine_fuzz(<what> SOURCES ... DEPS ...) builds fuzz_<what>, a target with the
# libFuzzer entry point, linked to our own coverage-guided driver (built with
# -DLARKSPINE_FUZZ=ON, which instruments the whole tree for coverage). The same
# build runs the tests: every other program links a no-op coverage callback.
if(LARKSPINE_FUZZ)
  add_compile_options(-fsanitize-coverage=trace-pc)
  add_library(larkspine_fuzz_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz/driver.cpp)
  add_library(larkspine_coverage_stub STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz/coverage_stub.cpp)
  # Neither is instrumented itself.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fuzz/driver.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/coverage_stub.cpp
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-pc)
  # Every target defined from here on links the stub; the driver's definition wins in fuzz targets.
  link_libraries(larkspine_coverage_stub)
  # `cmake --build <dir> --target fuzzers` builds just the fuzz targets.
  add_custom_target(fuzzers)
endif()

function(larkspine_fuzz what)
  if(NOT LARKSPINE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  larkspine_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(fuzz_${what} ${ARG_SOURCES})
  target_link_libraries(fuzz_${what} PRIVATE ${ARG_DEPS} larkspine_fuzz_driver)
  add_dependencies(fuzzers fuzz_${what})
endfunction()

# larkspine_long_tests(<target> TIMEOUT <seconds> TESTS <name>...)
# The few cases of <target> that run for minutes (kill tests, bursts against
# the real servers): CTest starts them first, beside the short ones, and gives
# them a longer time-out (scaled like the others).
function(larkspine_long_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "TESTS" ${ARGN})
  if(NOT TARGET ${target} OR NOT BUILD_TESTING)
    return()
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${LARKSPINE_TEST_WAIT_SCALE}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_long_tests.cmake)
  set(body "")
  foreach(name IN LISTS ARG_TESTS)
    # list(FIND) rather than IN_LIST: CTest reads this file without the
    # project's policies, and IN_LIST needs CMP0057.
    string(APPEND body
      "list(FIND ${target}_TESTS \"${name}\" at)\n"
      "if(at GREATER -1)\n"
      "  set_tests_properties(\"${name}\" PROPERTIES COST 10000 TIMEOUT ${timeout})\n"
      "endif()\n")
  endforeach()
  file(WRITE ${script} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
