# Installation and the .deb: the programs install themselves (install(TARGETS)
# next to each target); this adds their man pages and the udev rule, and
# configures CPack's DEB generator.

# Relative to the prefix, as a distribution package wants it (/usr/lib/...).
# udev reads no rules under /usr/local, so a local install sets an absolute
# directory such as /etc/udev/rules.d (the Makefile's install target does).
set(IVADI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative to the prefix, or absolute)")

# Man pages gzipped (-n: no name or time stamp in the header).
set(ivadi_man_pages ivadi-serve.1 ivadi-client.1)
set(ivadi_man_gz)
foreach(page IN LISTS ivadi_man_pages)
  set(copy ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND ivadi_man_gz ${copy}.gz)
endforeach()
add_custom_target(ivadi_man_pages ALL DEPENDS ${ivadi_man_gz})

install(FILES ${ivadi_man_gz} DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-ivadi-serve.rules
        DESTINATION ${IVADI_UDEV_RULES_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ivadi-serve)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ivadi-serve maintainers <maintainers@users.noreply.c-seed-686c2abe.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "serve files to a client device over a VUV Ivadi USB link")
set(CPACK_PACKAGE_DESCRIPTION
    "ivadi-serve answers a client device at the far end of a VUV Ivadi adapter (an FTDI USB chip): ready probes, directory listings and byte ranges of files. ivadi-client plays the client's part for trying a link by hand. Includes a udev rule that gives the logged-in user access to FTDI USB devices.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # name_version_arch.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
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
