# The solver executables on their own (CIRCUVA_SOLVERS_ONLY): the engine, the LKH-compatible
# executable and refined_tsp_cli, written to bin/ in the build directory rather than into the
# planner's folders. Included from the top-level CMakeLists.txt after the language settings.
find_package(Threads REQUIRED)

# The JSON library is headers only. A cross toolchain's root has no package of it: the host's
# headers are copied on their own, so that the cross compiler sees no other host header.
find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  set(CIRCUVA_JSON_HEADERS /usr/include/nlohmann CACHE PATH "The host's nlohmann JSON header folder")
  if(NOT EXISTS ${CIRCUVA_JSON_HEADERS}/json.hpp)
    message(FATAL_ERROR "nlohmann/json.hpp not found in ${CIRCUVA_JSON_HEADERS} (apt install nlohmann-json3-dev)")
  endif()
  file(COPY ${CIRCUVA_JSON_HEADERS} DESTINATION ${PROJECT_BINARY_DIR}/json-headers)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                                ${PROJECT_BINARY_DIR}/json-headers)
endif()

set(CIRCUVA_LKH_DIR ${PROJECT_BINARY_DIR}/bin)
set(CIRCUVA_REFINED_DIR ${PROJECT_BINARY_DIR}/bin)

include_directories(${PROJECT_SOURCE_DIR})
add_compile_options(-Wall -Wextra)

# Of the shared helpers the TSPLIB reader needs only the number formatting; the rest (child
# processes, HTTP statuses) belongs to the planner.
add_library(circuva_common STATIC common/text.cpp)
target_link_libraries(circuva_common PUBLIC nlohmann_json::nlohmann_json)

add_subdirectory(solvers)
