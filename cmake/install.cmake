# What `cmake --install` lays out. The planner finds its page files by walking up from its own
# executable to the first folder holding templates/index.html and static/, and its solvers below
# that folder (static/LKH-3.0.10/, runtime/solver/), so every install keeps that tree together:
#   Linux:   /usr/lib/circuva/{circuva,templates/,static/,runtime/solver/}, the command
#            /usr/bin/circuva (a relative link), a desktop entry and the icon;
#   Windows: one folder: circuva.exe, templates/, static/, runtime/solver/ and README.txt.
# User state never goes there: it lives under $HOME/Veranto/Circuva (%LOCALAPPDATA% on Windows).
# Included at the end of the top-level CMakeLists.txt; the solvers-only build never gets here.
if(CIRCUVA_SOLVERS_ONLY)
  return()
endif()

include(GNUInstallDirs)

if(WIN32)
  set(CIRCUVA_INSTALL_APP_DIR .)
else()
  # A program's private files: lib/<name>/, not the multiarch library folder.
  set(CIRCUVA_INSTALL_APP_DIR lib/circuva)
endif()

# The page's third-party files (Leaflet, Papa Parse) are copied into static/vendor/ by
# scripts/setup.sh; an install without them would show a page without maps or CSV import.
install(
  CODE "if(NOT EXISTS \"${PROJECT_SOURCE_DIR}/static/vendor/leaflet/leaflet.js\" OR NOT EXISTS \"${PROJECT_SOURCE_DIR}/static/vendor/papaparse/papaparse.min.js\")
  message(FATAL_ERROR \"static/vendor/ is not filled: run scripts/setup.sh first\")
endif()")

install(TARGETS circuva RUNTIME DESTINATION ${CIRCUVA_INSTALL_APP_DIR})
install(TARGETS LKH RUNTIME DESTINATION ${CIRCUVA_INSTALL_APP_DIR}/static/LKH-3.0.10)
install(TARGETS refined_tsp_cli RUNTIME DESTINATION ${CIRCUVA_INSTALL_APP_DIR}/runtime/solver)

install(DIRECTORY templates/ DESTINATION ${CIRCUVA_INSTALL_APP_DIR}/templates)
# static/LKH-3.0.10/ in the source tree is the build's output folder for the solver (with what
# runs left there); the solver is installed from its target above.
install(
  DIRECTORY static/
  DESTINATION ${CIRCUVA_INSTALL_APP_DIR}/static
  PATTERN "LKH-3.0.10" EXCLUDE
  PATTERN ".*" EXCLUDE
  PATTERN "*~" EXCLUDE
  PATTERN "*.swp" EXCLUDE)

if(WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/packaging/README.txt
                 NEWLINE_STYLE CRLF @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION .)
else()
  # /usr/bin/circuva -> ../lib/circuva/circuva: the planner resolves its own path through the link.
  file(RELATIVE_PATH CIRCUVA_LINK_TARGET ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${CIRCUVA_INSTALL_APP_DIR}/circuva)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
  file(CREATE_LINK ${CIRCUVA_LINK_TARGET} ${PROJECT_BINARY_DIR}/packaging/circuva SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/circuva DESTINATION ${CMAKE_INSTALL_BINDIR})

  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/circuva.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES static/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME circuva.svg)
  install(FILES static/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME circuva.png)
endif()
