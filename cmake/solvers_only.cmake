# The solver executables on their own (CIRCUVA_SOLVERS_ONLY): the engine, the LKH-compatible
# executable and refined_tsp_cli, written to bin/ in the build directory rather than into the
# planner's folders. Included from the top-level CMakeLists.txt after the language settings.
include(cmake/cross_deps.cmake)

set(CIRCUVA_LKH_DIR ${PROJECT_BINARY_DIR}/bin)
set(CIRCUVA_REFINED_DIR ${PROJECT_BINARY_DIR}/bin)

include_directories(${PROJECT_SOURCE_DIR})
add_compile_options(-Wall -Wextra)

# Of the shared helpers the TSPLIB reader needs only the number formatting; the rest (child
# processes, HTTP statuses) belongs to the planner.
add_library(circuva_common STATIC common/text.cpp)
target_link_libraries(circuva_common PUBLIC nlohmann_json::nlohmann_json)

add_subdirectory(solvers)
