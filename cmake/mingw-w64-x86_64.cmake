# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# for std::thread and std::mutex).
#
#   cmake -S . -B build/mingw -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DEMAILCLIENT_WINDOWS_DEPS="$(scripts/windows-deps.sh)"
#
# EMAILCLIENT_WINDOWS_DEPS (or the environment variable of that name) is the
# prefix that scripts/windows-deps.sh fills with OpenSSL, Poco and GoogleTest.
# The tests run through Wine (cmake/wine-run.sh) with a prefix of their own in
# the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(EMAILCLIENT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${EMAILCLIENT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${EMAILCLIENT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${EMAILCLIENT_MINGW}-windres)
set(CMAKE_MC_COMPILER ${EMAILCLIENT_MINGW}-windmc)
set(CMAKE_AR ${EMAILCLIENT_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${EMAILCLIENT_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT EMAILCLIENT_WINDOWS_DEPS AND DEFINED ENV{EMAILCLIENT_WINDOWS_DEPS})
  set(EMAILCLIENT_WINDOWS_DEPS "$ENV{EMAILCLIENT_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EMAILCLIENT_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${EMAILCLIENT_MINGW} ${EMAILCLIENT_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread go into each program, which then runs
# without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Static libraries of the dependencies, also where a shared one exists.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
