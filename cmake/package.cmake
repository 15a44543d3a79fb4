# The Debian package of the install that cmake/install.cmake lays out:
#   cmake -S . -B build-package -DCIRCUVA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-package && (cd build-package && cpack -G DEB)
# scripts/package.sh does that (and the Windows zip). Its dependencies are the Debian packages
# that dpkg-shlibdeps (dpkg-dev) reads off the executables, and xdg-utils, through which the
# planner opens the browser. Included at the end of the top-level CMakeLists.txt; the
# solvers-only build never gets here, and the Windows folder is zipped by scripts/package.sh.
if(CIRCUVA_SOLVERS_ONLY OR WIN32)
  return()
endif()

set(CIRCUVA_PACKAGE_MAINTAINER "Circuva maintainers <maintainers@circuva.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME circuva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Veranto)
set(CPACK_PACKAGE_CONTACT ${CIRCUVA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop route planner: shortest tours on a plane or a map")
set(CPACK_PACKAGE_DESCRIPTION
    "Circuva runs on your own computer as a small web server on 127.0.0.1 and opens its page in\n"
    "the browser. It computes the shortest closed tour (or several depot tours shared between\n"
    "vehicles) through points placed on a plane, on a map or by address, over straight-line or\n"
    "road distances, with its own solver executables.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

# circuva_<version>_<architecture>.deb, the architecture as dpkg names it (amd64).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS xdg-utils)

include(CPack)
