# SPDX-License-Identifier: MIT
# The version resource and application manifest of each Windows program
# (packaging/windows/): product, version, description and licence, built in
# by the toolchain's windres.
enable_language(RC)

file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE IVADI_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT IVADI_RC_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no Copyright line for the programs' version resource")
endif()

# ivadi_windows_resources(TARGET DESCRIPTION)
function(ivadi_windows_resources target description)
  set(IVADI_RC_NAME ${target})
  set(IVADI_RC_DESCRIPTION ${description})
  set(IVADI_RC_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # windres reads the manifest as the build runs: a changed one rebuilds.
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${IVADI_RC_MANIFEST})
endfunction()
