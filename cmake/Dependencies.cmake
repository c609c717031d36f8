# Third-party dependencies: Debian packages found through pkg-config/CMake,
# the pinned SQLCipher amalgamation and the BLAKE3 C sources.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# Real pointer input for the window tests (the X test extension).
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)

# Standalone Asio (header-only).
add_library(larkspine_asio INTERFACE)
target_compile_definitions(larkspine_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(larkspine_asio INTERFACE Threads::Threads)
add_library(larkspine::asio ALIAS larkspine_asio)
# Asio picks its aligned new/delete pair from a library macro that exists only
# once a standard header was included, so a unit that reaches Asio first
# would get the other pair than the rest (two definitions of one inline
# function). Fixed one way for every unit of the tree.
add_compile_definitions(ASIO_HAS_STD_ALIGNED_ALLOC=1)

# SQLCipher 4.5.5: fetched through npm, integrity-checked, built static.
set(LARKSPINE_SQLCIPHER_DIR ${PROJECT_SOURCE_DIR}/.deps/sqlcipher)
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlcipher.sh ${LARKSPINE_SQLCIPHER_DIR}
  RESULT_VARIABLE sqlcipher_fetch_rc)
if(NOT sqlcipher_fetch_rc EQUAL 0)
  message(FATAL_ERROR "could not obtain the SQLCipher amalgamation")
endif()
add_library(larkspine_sqlcipher STATIC ${LARKSPINE_SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(larkspine_sqlcipher SYSTEM PUBLIC ${LARKSPINE_SQLCIPHER_DIR})
# OMIT_MEMLOCK: with cipher_memory_security ON SQLCipher still wipes every
# allocation it frees; only its mlock/munlock of each heap allocation goes,
# which cost more than the whole plain write. Swap and core dumps are dealt
# with for the whole process instead: it is made non-dumpable, and the keys
# themselves live in their own locked, wiped buffers.
target_compile_definitions(larkspine_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_ENABLE_FTS5 SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_OMIT_LOAD_EXTENSION OMIT_MEMLOCK)
target_compile_options(larkspine_sqlcipher PRIVATE -w)
if(LARKSPINE_SANITIZE)
  # balance_nonroot picks its page array with a conditional expression that
  # UndefinedBehaviorSanitizer's object-size check cannot size; a page split
  # at the page limit (a full disk) trips it in third-party code.
  target_compile_options(larkspine_sqlcipher PRIVATE -fno-sanitize=object-size)
endif()
if(LARKSPINE_FUZZ)
  # Its hot loops would only slow every test and fuzz input down; no target fuzzes it.
  target_compile_options(larkspine_sqlcipher PRIVATE -fno-sanitize-coverage=trace-pc)
endif()
target_link_libraries(larkspine_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(larkspine_sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(larkspine::sqlcipher ALIAS larkspine_sqlcipher)

# BLAKE3 1.3.1: the official C sources Debian ships with its Rust crate.
file(GLOB LARKSPINE_BLAKE3_DIRS /usr/share/cargo/registry/blake3-1.*/c)
list(GET LARKSPINE_BLAKE3_DIRS 0 LARKSPINE_BLAKE3_DIR)
if(NOT EXISTS ${LARKSPINE_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found (Debian package librust-blake3-dev)")
endif()
enable_language(ASM)
set(blake3_sources ${LARKSPINE_BLAKE3_DIR}/blake3.c ${LARKSPINE_BLAKE3_DIR}/blake3_dispatch.c
                   ${LARKSPINE_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND blake3_sources
    ${LARKSPINE_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${LARKSPINE_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${LARKSPINE_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${LARKSPINE_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(larkspine_blake3 STATIC ${blake3_sources})
target_include_directories(larkspine_blake3 SYSTEM PUBLIC ${LARKSPINE_BLAKE3_DIR})
target_compile_definitions(larkspine_blake3 PRIVATE ${blake3_defs})
target_compile_options(larkspine_blake3 PRIVATE -w)
set_target_properties(larkspine_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(larkspine::blake3 ALIAS larkspine_blake3)
