# Third-party libraries, all from the distribution (see scripts/setup).

# Exactly one Boost: 1.81 from the distribution, never the older default headers.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS thread)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
# libdbus-1 is bound at run time (system/dbus/dbus_vtable.h): only its headers are used.
pkg_check_modules(DBUS REQUIRED dbus-1)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

if(KS_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()
if(KS_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
