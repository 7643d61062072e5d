# Third-party libraries. The native build takes them from Debian's packages; the
# cross build points CMAKE_FIND_ROOT_PATH at its own sysroot and finds the same names.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt 9 REQUIRED CONFIG)
find_package(Threads REQUIRED)
if(CMAKE_CROSSCOMPILING)
  # The static libcrypto's 64-bit atomics come from libatomic on 32-bit targets.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES atomic)
endif()

# Boost.JSON is compiled into our tree in header-only mode (one translation unit
# includes its sources), the same way for native and cross builds.
add_library(wgbox_boost INTERFACE)
target_link_libraries(wgbox_boost INTERFACE Boost::headers)
target_compile_definitions(wgbox_boost INTERFACE
  BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB BOOST_ALL_NO_LIB
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# nghttp2 has no CMake package in Debian; find the library and header directly.
find_library(NGHTTP2_LIBRARY nghttp2 REQUIRED)
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
add_library(wgbox_nghttp2 INTERFACE)
target_link_libraries(wgbox_nghttp2 INTERFACE ${NGHTTP2_LIBRARY})
target_include_directories(wgbox_nghttp2 INTERFACE ${NGHTTP2_INCLUDE_DIR})

# Nayuki's QR Code generator has no CMake package either.
find_library(QRCODEGEN_LIBRARY qrcodegencpp REQUIRED)
find_path(QRCODEGEN_INCLUDE_DIR qrcodegen/qrcodegen.hpp REQUIRED)
add_library(wgbox_qrcodegen INTERFACE)
target_link_libraries(wgbox_qrcodegen INTERFACE ${QRCODEGEN_LIBRARY})
target_include_directories(wgbox_qrcodegen INTERFACE ${QRCODEGEN_INCLUDE_DIR})

find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
