# What other hosts build against (plughost.h and the headers it includes, the
# CMake package plughost::plughost, plughost.pc), and the Debian packages that
# `make package` builds with CPack: starvane (runtime), libplughost1
# (library), starvane-gimp (gimp) and libplughost-dev (dev).
include(CMakePackageConfigHelpers)

# plughost.h and, followed through their quoted includes, the headers it
# needs, each installed at the path it is included by.
function(plughost_public_headers out)
  set(pending plughost/plughost.h)
  set(found)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    set(file)
    foreach(root ${PLUGHOST_HEADER_ROOTS})
      if(EXISTS ${root}/${header})
        set(file ${root}/${header})
        break()
      endif()
    endforeach()
    if(NOT file)
      message(FATAL_ERROR "plughost.h includes ${header}, found in none of ${PLUGHOST_HEADER_ROOTS}")
    endif()
    list(APPEND found ${header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
    list(APPEND files ${header} ${file})
  endwhile()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

plughost_public_headers(plughost_headers)
while(plughost_headers)
  list(POP_FRONT plughost_headers header file)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${file} DESTINATION ${STARVANE_INSTALL_INCLUDEDIR}/${dir} COMPONENT dev)
endwhile()

set(plughost_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/plughost)
install(EXPORT plughostTargets NAMESPACE plughost:: DESTINATION ${plughost_cmakedir} COMPONENT dev)
configure_package_config_file(cmake/plughostConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/plughostConfig.cmake INSTALL_DESTINATION ${plughost_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/plughostConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/plughostConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/plughostConfigVersion.cmake
        DESTINATION ${plughost_cmakedir} COMPONENT dev)
configure_file(cmake/plughost.pc.in ${PROJECT_BINARY_DIR}/cmake/plughost.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/plughost.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian packages: each has its copyright file and changelog in its own
# /usr/share/doc folder. The changelog's version must be the project's.
set(starvane_packages runtime:starvane library:libplughost${PROJECT_VERSION_MAJOR} dev:libplughost-dev)
if(TARGET file-starvane)
  list(APPEND starvane_packages gimp:starvane-gimp)
endif()
file(STRINGS packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^starvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins \"${changelog_top}\", not version ${PROJECT_VERSION}")
endif()
if(STARVANE_GZIP_DOCS)
  starvane_gzip(packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  foreach(entry ${starvane_packages})
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 package)
    install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

# The plug-ins carry zlib inside by design: a host loads them alone, and they
# link nothing beyond the C++ library and the platform.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME starvane COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME starvane)
set(CPACK_PACKAGE_VENDOR "The Starvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(STARVANE_PACKAGE_MAINTAINER "Starvane developers <starvane@example.org>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${STARVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the binaries (dpkg-shlibdeps), and each package's own
# packages of this build at this very version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# libplughost.so.1 is in the library package, staged beside the others
# (dpkg-shlibdeps runs in each package's staging folder).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../library${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_COMPONENTS_ALL)
foreach(entry ${starvane_packages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION science)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_GIMP_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# ISA-L is loaded at run time when it is there (faster gzip) and never
# needed: recommended, so that installs get it by default and minimal ones
# may leave it out.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libisal2)
# The library alone for the programs and the headers; the GIMP plug-in
# takes the main edition from starvane, and is for GIMP as Debian's GIMP
# plug-in packages are.
set(CPACK_COMPONENT_RUNTIME_DEPENDS library)
set(CPACK_COMPONENT_GIMP_DEPENDS runtime library)
set(CPACK_COMPONENT_DEV_DEPENDS library)
# Up to 1.0.0 starvane held libplughost.so.1: an upgrade moves the file
# into libplughost1 without a file conflict.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_REPLACES "starvane (<< 1.1.0)")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_BREAKS "starvane (<< 1.1.0)")
set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS "gimp (>= 2.10)")
set(CPACK_DEBIAN_GIMP_PACKAGE_ENHANCES gimp)
# ldconfig runs after libplughost.so.1 comes or goes (a trigger, not the
# maintainer scripts CPack's own shlibs file would bring), and a program
# built against the library depends on this version of its package or a
# later one.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/library/triggers "activate-noawait ldconfig\n")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/library/shlibs
     "libplughost ${PROJECT_VERSION_MAJOR} libplughost${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/library/triggers ${PROJECT_BINARY_DIR}/packaging/library/shlibs)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "FITS image format plug-ins and their reference host
Starvane opens and saves astronomical images in FITS inside an image editor
that loads format plug-ins. This package holds both plug-ins (the main
edition and the legacy one, in /usr/lib/starvane/plugins) and plughost, the
command-line host that opens FITS files as PNG images, saves PNG images as
FITS, converts FITS files through them and lists their HDUs.")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "plughost's library: hosting Starvane's FITS plug-ins
libplughost loads format plug-ins the way an image editor does: it reads a
plug-in's property list, calls its entry point in the host's order and holds
the documents it opens and saves. plughost and the GIMP plug-in use it.")
set(CPACK_COMPONENT_GIMP_DESCRIPTION "FITS files in GIMP through Starvane
file-starvane is a GIMP 2.10 file plug-in that opens and saves FITS files
through Starvane's main edition, listed as 'Starvane FITS'. The FITS header
of an opened file is kept with the image and written again on export.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "building hosts against plughost's library
The header plughost/plughost.h and the headers it includes, the library link
for the linker, a CMake package (find_package(plughost CONFIG), target
plughost::plughost) and plughost.pc for pkg-config.")
include(CPack)
