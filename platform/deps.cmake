# Link dependencies of platform modules beyond fmt and nlohmann/json.

# Property lists (XML and binary) for the official app's Info.plist.
pkg_check_modules(VELLORO_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# SHA-256 of the app archive.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# GIO is loaded with dlopen only where the proxy settings are read, so it is not linked: the shim
# starts on every CLI call and must not pay for GLib's start-up. Only its headers are used here.
pkg_check_modules(VELLORO_GIO_HEADERS REQUIRED gio-2.0)
target_include_directories(velloro_platform SYSTEM PRIVATE ${VELLORO_GIO_HEADERS_INCLUDE_DIRS})
target_link_libraries(velloro_platform PUBLIC PkgConfig::VELLORO_PLIST OpenSSL::Crypto ${CMAKE_DL_LIBS})
