# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# for std::thread and std::mutex).
#
#   cmake -S . -B build/mingw -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DEMAILCLIENT_WINDOWS_DEPS="$(scripts/windows-deps.sh)" \
#     -DEMAILCLIENT_WINDOWS_LIBDEFLATE="$(scripts/windows-deps-libdeflate.sh)"
#
# EMAILCLIENT_WINDOWS_DEPS (or the environment variable of that name) is the
# prefix that scripts/windows-deps.sh fills with OpenSSL, Poco and GoogleTest;
# EMAILCLIENT_WINDOWS_LIBDEFLATE (likewise) the one of libdeflate, built by
# scripts/windows-deps-libdeflate.sh in a cache folder of its own.
# EMAILCLIENT_WINDOWS_QT (likewise) is the Qt that scripts/windows-deps-qt.sh
# builds; with it the tray client can be built (EMAILCLIENT_BUILD_GUI=ON),
# with Qt's code generators taken from the host's Qt of the same version.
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
if(NOT EMAILCLIENT_WINDOWS_LIBDEFLATE AND DEFINED ENV{EMAILCLIENT_WINDOWS_LIBDEFLATE})
  set(EMAILCLIENT_WINDOWS_LIBDEFLATE "$ENV{EMAILCLIENT_WINDOWS_LIBDEFLATE}")
endif()
if(NOT EMAILCLIENT_WINDOWS_QT AND DEFINED ENV{EMAILCLIENT_WINDOWS_QT})
  set(EMAILCLIENT_WINDOWS_QT "$ENV{EMAILCLIENT_WINDOWS_QT}")
endif()
# try_compile projects read this file again and need the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EMAILCLIENT_WINDOWS_DEPS
  EMAILCLIENT_WINDOWS_LIBDEFLATE EMAILCLIENT_WINDOWS_QT)

set(CMAKE_FIND_ROOT_PATH /usr/${EMAILCLIENT_MINGW} ${EMAILCLIENT_WINDOWS_DEPS}
  ${EMAILCLIENT_WINDOWS_LIBDEFLATE} ${EMAILCLIENT_WINDOWS_QT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(EMAILCLIENT_WINDOWS_QT)
  # The host's Qt (qt6-base-dev), in the build machine's multiarch folder.
  set(QT_HOST_PATH /usr)
  file(GLOB EMAILCLIENT_HOST_QT_INFO /usr/lib/*/cmake/Qt6HostInfo)
  if(NOT EMAILCLIENT_HOST_QT_INFO)
    message(FATAL_ERROR "Qt's tools for the build machine are missing (qt6-base-dev)")
  endif()
  list(GET EMAILCLIENT_HOST_QT_INFO 0 EMAILCLIENT_HOST_QT_INFO)
  get_filename_component(QT_HOST_PATH_CMAKE_DIR ${EMAILCLIENT_HOST_QT_INFO} DIRECTORY)
  # Qt's DLLs use the shared C and C++ runtimes: one program must not bring a
  # second copy of them. Their DLLs ship beside the program.
else()
  # The C and C++ runtimes and winpthread go into each program, which then
  # runs without DLLs beside it.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# Static libraries of the dependencies, also where a shared one exists.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

if(EMAILCLIENT_WINDOWS_QT)
  # Programs of this build find Qt's DLLs and the compiler's runtime DLLs
  # through Wine's search path, as the installed program finds them beside it.
  set(EMAILCLIENT_WINE_PATH "${EMAILCLIENT_WINDOWS_QT}/bin")
  foreach(dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
      OUTPUT_VARIABLE EMAILCLIENT_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(EMAILCLIENT_DLL_DIR ${EMAILCLIENT_DLL} DIRECTORY)
    get_filename_component(EMAILCLIENT_DLL_DIR ${EMAILCLIENT_DLL_DIR} REALPATH)
    string(APPEND EMAILCLIENT_WINE_PATH ":${EMAILCLIENT_DLL_DIR}")
  endforeach()
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env "EMAILCLIENT_WINE_DLL_DIRS=${EMAILCLIENT_WINE_PATH}"
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
