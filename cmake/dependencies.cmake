# The libraries that libtovi is built on. scripts/packages.txt names their Debian packages.

find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(CryptoPP REQUIRED QUIET IMPORTED_TARGET libcrypto++)
# libtovi.so takes the cipher library from its archive (cmake/targets.cmake).
find_library(CryptoPP_ARCHIVE NAMES libcrypto++.a HINTS ${CryptoPP_LIBRARY_DIRS} NO_CACHE REQUIRED)
pkg_check_modules(LZ4 REQUIRED QUIET IMPORTED_TARGET liblz4)
pkg_check_modules(TinyXML2 REQUIRED QUIET IMPORTED_TARGET tinyxml2)
pkg_check_modules(UriParser REQUIRED QUIET IMPORTED_TARGET liburiparser)
