# SPDX-License-Identifier: MIT
# Installation: the programs, their man pages, the docs, the udev rules, the
# systemd user unit and its system-wide twin with the user that it runs as.
# The .deb is built from this by debian/rules.
#
# Every file is installed through ivadi_install_*, which also notes its path
# for the uninstall script written at the end (ivadi-uninstall.cmake in the
# build tree, made anew by each configure, so `make uninstall` needs no
# manifest of an earlier install).
include(GNUInstallDirs)
# Directories created for the package get mode 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Relative to the prefix: /usr/lib/udev/rules.d for a package, and for a
# local install /usr/local/lib/udev/rules.d, which udev reads too (udev 252,
# Debian 12's, does), leaving /etc to the machine's own rules.
set(IVADI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative to the prefix, or absolute)")
# systemd looks for user units in PREFIX/lib/systemd/user for /usr and
# /usr/local alike; not the libdir, which is lib/ARCH on Debian.
set(IVADI_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Where the systemd user unit is installed (relative to the prefix, or absolute)")
# System units, their drop-ins and sysusers.d files: PREFIX/lib/... as well,
# which systemd reads for /usr and /usr/local alike.
set(IVADI_SYSTEM_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd system unit is installed (relative to the prefix, or absolute)")
set(IVADI_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the system unit's user is declared (relative to the prefix, or absolute)")
set(IVADI_OPT_IN_DIR "${CMAKE_INSTALL_DATADIR}/ivadi-serve")
# A Debian build leaves the README, the copyright file and the changelog to
# debhelper, which compresses them as the policy asks.
option(IVADI_INSTALL_DOCS "Install the README, the copyright file and the changelog" ON)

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

# Man pages, as they stand in the tree, which man -l reads there too: their
# header line names the project's version (packaging.man checks it).
set(ivadi_generated)
foreach(page IN ITEMS ivadi-serve.1 ivadi-client.1)
  ivadi_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page})
  list(APPEND ivadi_generated ${PROJECT_BINARY_DIR}/man/${page}.gz)
  ivadi_install_file(${PROJECT_BINARY_DIR}/man/${page}.gz ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
if(IVADI_INSTALL_DOCS)
  ivadi_gzip(${PROJECT_SOURCE_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/doc/changelog)
  list(APPEND ivadi_generated ${PROJECT_BINARY_DIR}/doc/changelog.gz)
endif()
add_custom_target(ivadi_install_files ALL DEPENDS ${ivadi_generated})

ivadi_install_programs(ivadi-serve ivadi-client)

if(IVADI_INSTALL_DOCS)
  ivadi_install_file(${PROJECT_SOURCE_DIR}/README.md ${CMAKE_INSTALL_DOCDIR})
  ivadi_install_file(${PROJECT_SOURCE_DIR}/debian/copyright ${CMAKE_INSTALL_DOCDIR})
  ivadi_install_file(${PROJECT_BINARY_DIR}/doc/changelog.gz ${CMAKE_INSTALL_DOCDIR})
endif()

ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/60-ivadi-serve.rules ${IVADI_UDEV_RULES_DIR})
ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/70-ivadi-serve-autostart.rules
                   ${IVADI_OPT_IN_DIR})
ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/70-ivadi-serve-system.rules ${IVADI_OPT_IN_DIR})
ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/ivadi-serve.sysusers ${IVADI_SYSUSERS_DIR}
                   ivadi-serve.conf)

# The units name the program by its full path, which is known only when
# installing: a package installs under another prefix than the build's.
set(ivadi_unit ${PROJECT_BINARY_DIR}/packaging/ivadi-serve@.service)
set(ivadi_system_unit ${PROJECT_BINARY_DIR}/packaging/system/ivadi-serve@.service)
install(CODE "
  set(IVADI_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${IVADI_BINDIR}\")
    set(IVADI_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${IVADI_BINDIR}\")
  endif()
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/ivadi-serve@.service.in\" \"${ivadi_unit}\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/ivadi-serve@.system.service.in\"
                 \"${ivadi_system_unit}\" @ONLY)
")
ivadi_install_file(${ivadi_unit} ${IVADI_USER_UNIT_DIR})
ivadi_install_file(${ivadi_system_unit} ${IVADI_SYSTEM_UNIT_DIR})
# The system unit's folder, in a drop-in of its own, which a file of the
# same name in /etc/systemd/system/ivadi-serve@.service.d/ replaces.
set(ivadi_drop_in_dir ${IVADI_SYSTEM_UNIT_DIR}/ivadi-serve@.service.d)
ivadi_install_file(${PROJECT_SOURCE_DIR}/packaging/ivadi-serve-folder.conf ${ivadi_drop_in_dir}
                   folder.conf)

# Directories that hold only this package's files, removed with them.
set(ivadi_own_directories ${CMAKE_INSTALL_DOCDIR} ${IVADI_OPT_IN_DIR} ${ivadi_drop_in_dir})
configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in
               ${PROJECT_BINARY_DIR}/ivadi-uninstall.cmake @ONLY)
