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
