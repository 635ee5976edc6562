# Every dependency comes from Debian's archive (tools/setup.sh installs them).
find_package(Threads REQUIRED)

if(RELVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(RELVANE_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # Cross build with mingw-w64: the header-only libraries are taken from the
  # host's Debian packages through a folder that exposes only them.
  set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${host_headers})
  foreach(dir nlohmann CLI)
    if(NOT EXISTS ${host_headers}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(relvane_json INTERFACE)
  target_include_directories(relvane_json SYSTEM INTERFACE ${host_headers})
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${host_headers})
  # The codecs and {fmt}, compiled from their Debian sources
  # (RelvaneWindowsCodecs.cmake).
  include(RelvaneWindowsCodecs)
  if(RELVANE_WINDOWS_TESTS)
    # GoogleTest from the sources Debian ships in libgtest-dev.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # It names its targets GTest::gtest, GTest::gmock and GTest::gtest_main.
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main gmock gmock_main)
      target_compile_options(${lib} PRIVATE -O0)  # built for the tests only, and quicker so
    endforeach()
  endif()
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
  add_library(relvane_fmt INTERFACE)
  target_link_libraries(relvane_fmt INTERFACE fmt::fmt)
  add_library(relvane_json INTERFACE)
  target_link_libraries(relvane_json INTERFACE nlohmann_json::nlohmann_json)
  find_package(CLI11 CONFIG REQUIRED)
  # The codecs the verifiers decode with: libjpeg-turbo (its libjpeg API),
  # libpng and zlib.
  pkg_check_modules(RELVANE_JPEG REQUIRED IMPORTED_TARGET libjpeg)
  pkg_check_modules(RELVANE_PNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(RELVANE_ZLIB REQUIRED IMPORTED_TARGET zlib)
  add_library(relvane_codecs INTERFACE)
  target_link_libraries(relvane_codecs INTERFACE PkgConfig::RELVANE_JPEG PkgConfig::RELVANE_PNG PkgConfig::RELVANE_ZLIB)
  if(NOT RELVANE_LIBS_ONLY)
    find_package(GTest REQUIRED)
    find_package(benchmark REQUIRED)
  endif()
endif()
