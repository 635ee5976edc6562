# The codecs the verifiers decode with and {fmt}, for the Windows build,
# compiled from the Debian source packages that tools/fetch_windows_sources.sh
# unpacks (the same versions as the -dev packages the Linux build links):
#   relvane_zlib   zlib
#   relvane_png    libpng, with the configuration its sources ship prebuilt
#   relvane_jpeg   libjpeg-turbo's libjpeg API, built by its own CMake project
#                  without SIMD (which would need nasm)
#   relvane_codecs all three, as on Linux
#   relvane_fmt    {fmt}, compiled once as on Linux (the header-only form
#                  would compile its formatting code again in every file)
# They are compiled without the project's warning flags and their headers
# count as system headers.
enable_language(C)
include(ExternalProject)

set(RELVANE_WINDOWS_SOURCES ${PROJECT_SOURCE_DIR}/build/windows-sources
    CACHE PATH "Unpacked Debian sources of imgui, glfw3, libstb, libjpeg-turbo, libpng1.6, zlib and fmtlib")
foreach(package libjpeg-turbo libpng1.6 zlib fmtlib)
  if(NOT EXISTS ${RELVANE_WINDOWS_SOURCES}/${package})
    message(FATAL_ERROR "${RELVANE_WINDOWS_SOURCES}/${package} is missing: run tools/fetch_windows_sources.sh")
  endif()
endforeach()

set(zlib_src ${RELVANE_WINDOWS_SOURCES}/zlib)
add_library(relvane_zlib STATIC
  ${zlib_src}/adler32.c ${zlib_src}/compress.c ${zlib_src}/crc32.c ${zlib_src}/deflate.c ${zlib_src}/infback.c
  ${zlib_src}/inffast.c ${zlib_src}/inflate.c ${zlib_src}/inftrees.c ${zlib_src}/trees.c ${zlib_src}/uncompr.c
  ${zlib_src}/zutil.c)
target_include_directories(relvane_zlib SYSTEM PUBLIC ${zlib_src})
target_compile_options(relvane_zlib PRIVATE -w)

set(png_src ${RELVANE_WINDOWS_SOURCES}/libpng1.6)
set(png_config ${CMAKE_BINARY_DIR}/png-config)
file(MAKE_DIRECTORY ${png_config})
configure_file(${png_src}/scripts/pnglibconf.h.prebuilt ${png_config}/pnglibconf.h COPYONLY)
add_library(relvane_png STATIC
  ${png_src}/png.c ${png_src}/pngerror.c ${png_src}/pngget.c ${png_src}/pngmem.c ${png_src}/pngpread.c
  ${png_src}/pngread.c ${png_src}/pngrio.c ${png_src}/pngrtran.c ${png_src}/pngrutil.c ${png_src}/pngset.c
  ${png_src}/pngtrans.c ${png_src}/pngwio.c ${png_src}/pngwrite.c ${png_src}/pngwtran.c ${png_src}/pngwutil.c)
target_include_directories(relvane_png SYSTEM PUBLIC ${png_src} ${png_config})
target_link_libraries(relvane_png PUBLIC relvane_zlib)
target_compile_options(relvane_png PRIVATE -w)

# libjpeg-turbo's CMake project expects to be the top-level one, so it is
# configured and built on its own with the same toolchain.
set(jpeg_prefix ${CMAKE_BINARY_DIR}/libjpeg-turbo)
set(jpeg_library ${jpeg_prefix}/lib/libjpeg.a)
set(jpeg_launcher)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(jpeg_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(relvane_jpeg_build
  SOURCE_DIR ${RELVANE_WINDOWS_SOURCES}/libjpeg-turbo
  BINARY_DIR ${CMAKE_BINARY_DIR}/libjpeg-turbo-build
  INSTALL_DIR ${jpeg_prefix}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
             -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF
             -DCMAKE_C_FLAGS=-w ${jpeg_launcher}
  BUILD_BYPRODUCTS ${jpeg_library}
  EXCLUDE_FROM_ALL TRUE)
file(MAKE_DIRECTORY ${jpeg_prefix}/include)
add_library(relvane_jpeg STATIC IMPORTED GLOBAL)
set_target_properties(relvane_jpeg PROPERTIES IMPORTED_LOCATION ${jpeg_library})
target_include_directories(relvane_jpeg SYSTEM INTERFACE ${jpeg_prefix}/include)
add_dependencies(relvane_jpeg relvane_jpeg_build)

add_library(relvane_codecs INTERFACE)
target_link_libraries(relvane_codecs INTERFACE relvane_jpeg relvane_png relvane_zlib)

set(fmt_src ${RELVANE_WINDOWS_SOURCES}/fmtlib)
add_library(relvane_fmt STATIC ${fmt_src}/src/format.cc ${fmt_src}/src/os.cc)
target_include_directories(relvane_fmt SYSTEM PUBLIC ${fmt_src}/include)
target_compile_options(relvane_fmt PRIVATE -w)
