# SPDX-License-Identifier: MIT
# Installation and the .deb: the programs, their man pages, the docs, the
# udev rules and the systemd user unit, and CPack's DEB generator.
#
# Every file is installed through ivadi_install_*, which also notes its path
# for the uninstall script written at the end (ivadi-uninstall.cmake in the
# build tree, made anew by each configure, so `make uninstall` needs no
# manifest of an earlier install).
include(GNUInstallDirs)
# Directories created for the package get mode 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Relative to the prefix, as a distribution package wants it (/usr/lib/...).
# udev reads no rules under /usr/local, so a local install sets an absolute
# directory such as /etc/udev/rules.d (the Makefile's install target does).
set(IVADI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative to the prefix, or absolute)")
# systemd looks for user units in PREFIX/lib/systemd/user for /usr and
# /usr/local alike; not the libdir, which is lib/ARCH on Debian.
set(IVADI_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Where the systemd user unit is installed (relative to the prefix, or absolute)")
set(IVADI_OPT_IN_DIR "${CMAKE_INSTALL_DATADIR}/ivadi-serve")

set(ivadi_installed_paths) # relative to the prefix, or absolute

function(ivadi_note_installed directory name)
  set(ivadi_installed_paths ${ivadi_installed_paths} "${directory}/${name}" PARENT_SCOPE)
endfunction()

macro(ivadi_install_programs)
  foreach(target ${ARGN})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    ivadi_note_installed(${CMAKE_INSTALL_BINDIR} ${target})
  endforeach()
endmacro()

# ivadi_install_file(FILE DIRECTORY [NAME]): a data file, mode 0644.
macro(ivadi_install_file file directory)
  set(ivadi_name ${ARGN})
  if(NOT ivadi_name)
    get_filename_component(ivadi_name ${file} NAME)
  endif()
  install(FILES ${file} DESTINATION ${directory} RENAME ${ivadi_name})
  ivadi_note_installed(${directory} ${ivadi_name})
endmacro()

# Files gzipped for /usr/share (-n: no name or time stamp in the header, so
# the same input gives the same bytes).
function(ivadi_gzip source copy)
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${copy}"
    VERBATIM)
endfunction()

# Man pages: the version comes into their header line here.
set(ivadi_generated)
foreach(page IN ITEMS ivadi-serve.1 ivadi-client.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/configured/${page} @ONLY)
  ivadi_gzip(${PROJECT_BINARY_DIR}/man/configured/${page} ${PROJECT_BINARY_DIR}/man/${page})
  list(APPEND ivadi_generated ${PROJECT_BINARY_DIR}/man/${page}.gz)
  ivadi_install_file(${PROJECT_BINARY_DIR}/man/${page}.gz ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
ivadi_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/doc/changelog)
list(APPEND ivadi_generated ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_target(ivadi_install_files ALL DEPENDS ${ivadi_generated})

ivadi_install_programs(ivadi-serve ivadi-client)

ivadi_install_file(${PROJECT_SOURCE_DIR}/README.md ${CMAKE_INSTALL_DOCDIR})
ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_INSTALL_DOCDIR})
ivadi_install_file(${PROJECT_BINARY_DIR}/doc/changelog.gz ${CMAKE_INSTALL_DOCDIR})

ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/60-ivadi-serve.rules ${IVADI_UDEV_RULES_DIR})
ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/70-ivadi-serve-autostart.rules
                   ${IVADI_OPT_IN_DIR})

# The unit names the program by its full path, which is known only when
# installing: a package installs under another prefix than the build's.
set(ivadi_unit ${PROJECT_BINARY_DIR}/packaging/ivadi-serve@.service)
install(CODE "
  set(IVADI_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${IVADI_BINDIR}\")
    set(IVADI_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${IVADI_BINDIR}\")
  endif()
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/ivadi-serve@.service.in\" \"${ivadi_unit}\" @ONLY)
")
ivadi_install_file(${ivadi_unit} ${IVADI_USER_UNIT_DIR})

# Directories that hold only this package's files, removed with them.
set(ivadi_own_directories ${CMAKE_INSTALL_DOCDIR} ${IVADI_OPT_IN_DIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in
               ${PROJECT_BINARY_DIR}/ivadi-uninstall.cmake @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ivadi-serve)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(IVADI_PACKAGE_MAINTAINER
    "ivadi-serve maintainers <maintainers@users.noreply.c-seed-686c2abe.example>" CACHE STRING
    "The .deb's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${IVADI_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${IVADI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serve files to a client device over a VUV Ivadi USB link")
# Lines of at most 80 characters, as the control file shows them.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "ivadi-serve answers a client device at the far end of a VUV Ivadi adapter\n"
  "(an FTDI USB chip): ready probes, directory listings and byte ranges of\n"
  "files. It also serves over a serial device, a TCP port or a UNIX socket,\n"
  "for emulators and simulators. ivadi-client plays the client's part for\n"
  "trying a link by hand.\n"
  "\n"
  "A udev rule gives the user logged in at the seat access to the adapter.\n"
  "A systemd user unit, ivadi-serve@.service, serves one adapter; an opt-in\n"
  "udev rule starts it when the adapter is plugged in.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # name_version_arch.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbutils) # lsusb, which the README uses
set(CPACK_STRIP_FILES ON)

# Dependencies from the programs' own shared libraries (libftdi1-2, which
# brings libusb-1.0-0, libc6, ...) when dpkg-shlibdeps can work them out; the
# package group of scripts/deps.sh installs it and file(1), which CPack needs.
find_program(IVADI_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(IVADI_FILE file)
if(IVADI_DPKG_SHLIBDEPS AND IVADI_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libftdi1-2, libusb-1.0-0")
endif()

include(CPack)
