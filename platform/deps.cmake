# Link dependencies of platform modules beyond fmt and nlohmann/json.

# Property lists (XML and binary) for the official app's Info.plist.
pkg_check_modules(VELLORO_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# SHA-256 of the app archive: libcrypto is loaded with dlopen when a digest is taken (its
# relocation would cost every start of the shim about two milliseconds); only its headers are used.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_include_directories(velloro_platform SYSTEM PRIVATE ${OPENSSL_INCLUDE_DIR})
# GIO is loaded with dlopen only where the proxy settings are read, so it is not linked: the shim
# starts on every CLI call and must not pay for GLib's start-up. Only its headers are used here.
pkg_check_modules(VELLORO_GIO_HEADERS REQUIRED gio-2.0)
target_include_directories(velloro_platform SYSTEM PRIVATE ${VELLORO_GIO_HEADERS_INCLUDE_DIRS})
target_link_libraries(velloro_platform PUBLIC PkgConfig::VELLORO_PLIST ${CMAKE_DL_LIBS})

# The desktop-session launch runs launchctl and reads the owner of the console device from paths
# fixed here, never from the environment. This build has neither, so by default both name the
# stand-ins in the build tree (the launchctl stand-in, and a file the tests own and chown); a build
# for a machine that has the real ones passes -DVELLORO_LAUNCHCTL_PATH=/bin/launchctl
# -DVELLORO_CONSOLE_PATH=/dev/console.
set(VELLORO_LAUNCHCTL_PATH "${CMAKE_BINARY_DIR}/standins/macos-tools/launchctl" CACHE FILEPATH
    "launchctl that the desktop-session launch runs")
set(VELLORO_CONSOLE_PATH "${CMAKE_BINARY_DIR}/standins/macos-tools/console" CACHE FILEPATH
    "file whose owner is the user at the display")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/linux/launchd.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    VELLORO_LAUNCHCTL_PATH="${VELLORO_LAUNCHCTL_PATH}" VELLORO_CONSOLE_PATH="${VELLORO_CONSOLE_PATH}")

# The macOS tools of the updater (hdiutil, ditto, codesign, security, xattr, lsregister, open) are
# run from this folder, by their macOS file names; messages keep the macOS paths. By default it is
# the stand-ins' folder of the build tree; an empty value runs the macOS paths themselves.
set(VELLORO_MACOS_TOOLS_DIR "${CMAKE_BINARY_DIR}/standins/macos-tools" CACHE PATH
    "folder of the macOS tools that the updater runs (empty: the macOS paths)")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/updater/macos_tools.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    VELLORO_MACOS_TOOLS_DIR="${VELLORO_MACOS_TOOLS_DIR}")
