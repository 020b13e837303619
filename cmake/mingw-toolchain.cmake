# SPDX-License-Identifier: MIT
# Shared part of the mingw-w64 cross toolchains: the including file sets
# MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that runs without the toolchain's DLLs; no link time in its
# header, so that the same sources give the same bytes (the downloads are
# reproducible).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Debug information in every build, a build folder made before this line
# included (a compile option, not a cached flag): the downloads ship the
# programs stripped, with it in separate files (packaging/windows_zip.py).
# Its paths are relative to the source tree, so that the same sources give
# the same bytes from any checkout.
add_compile_options(-g "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
