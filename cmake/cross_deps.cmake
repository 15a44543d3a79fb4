# Dependencies of a cross build for Windows, where the cross toolchain's root has no packages:
# the JSON library's headers are the host's, copied on their own so that the cross compiler
# sees no other host header; cpp-httplib is the complete header-only library from Debian's
# source package (scripts/setup.sh windows unpacks it to .deps/cpp-httplib; Debian's binary
# package ships only declarations and a Linux library), without TLS: outbound HTTPS goes
# through the system's own WinHTTP; GoogleTest is built from Debian's source package.
find_package(Threads REQUIRED)

# Every source sees the same Windows headers: Windows 10's API, and neither the min/max macros
# nor the drawing API's (whose ERROR would clash with ours).
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX NOGDI)

set(CIRCUVA_JSON_HEADERS /usr/include/nlohmann CACHE PATH "The host's nlohmann JSON header folder")
if(NOT EXISTS ${CIRCUVA_JSON_HEADERS}/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found in ${CIRCUVA_JSON_HEADERS} (apt install nlohmann-json3-dev)")
endif()
file(COPY ${CIRCUVA_JSON_HEADERS} DESTINATION ${PROJECT_BINARY_DIR}/json-headers)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                              ${PROJECT_BINARY_DIR}/json-headers)

if(CIRCUVA_SOLVERS_ONLY)
  return()
endif()

set(CIRCUVA_HTTPLIB_SOURCE ${PROJECT_SOURCE_DIR}/.deps/cpp-httplib CACHE PATH
    "cpp-httplib's source folder (scripts/setup.sh windows)")
if(NOT EXISTS ${CIRCUVA_HTTPLIB_SOURCE}/httplib.h)
  message(FATAL_ERROR "${CIRCUVA_HTTPLIB_SOURCE}/httplib.h not found (scripts/setup.sh windows)")
endif()
file(COPY ${CIRCUVA_HTTPLIB_SOURCE}/httplib.h DESTINATION ${PROJECT_BINARY_DIR}/httplib-headers)
add_library(httplib_dep INTERFACE)
target_include_directories(httplib_dep SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/httplib-headers)
target_link_libraries(httplib_dep INTERFACE ws2_32 Threads::Threads)

if(CIRCUVA_TESTS)
  set(CIRCUVA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source folder (Debian's googletest)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${CIRCUVA_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest 1.11 and later name their targets GTest::* themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
endif()
