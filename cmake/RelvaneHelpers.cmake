# relvane_add_library(name [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library per src/ folder. Without SOURCES it takes every .cpp of
# the folder. Platform-specific code lives in whole files picked here by the
# target system: *_linux.cpp and linux/ on Linux, *_win32.cpp and win32/ on
# Windows, never #ifdef blocks inside functions.
set(RELVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion)

# GCC 12 reports maybe-uninitialized falsely inside std::optional and
# std::variant at -O3; the warning cannot be trusted there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RELVANE_WARNINGS -Wno-maybe-uninitialized)
endif()

function(relvane_apply_options target)
  target_compile_options(${target} PRIVATE ${RELVANE_WARNINGS})
  if(RELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(relvane_platform_filter out)
  set(kept)
  foreach(f ${ARGN})
    if(WIN32 AND (f MATCHES "_linux\\.cpp$" OR f MATCHES "(^|/)linux/"))
      continue()
    endif()
    if(NOT WIN32 AND (f MATCHES "_win32\\.cpp$" OR f MATCHES "(^|/)win32/"))
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(relvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  endif()
  relvane_platform_filter(sources ${sources})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  relvane_apply_options(${name})
endfunction()

# relvane_add_tests(name DEPS ...): one gtest executable per tests/ folder,
# made of every *_test.cpp in it.
function(relvane_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # foo_linux_test.cpp and foo_win32_test.cpp test one platform's backend.
  set(kept)
  foreach(f ${sources})
    if((WIN32 AND f MATCHES "_linux_test\\.cpp$") OR (NOT WIN32 AND f MATCHES "_win32_test\\.cpp$"))
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  if(NOT kept)
    return()
  endif()
  add_executable(${name} ${kept})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main relvane_test_support)
  relvane_apply_options(${name})
  # The test code is compiled without optimisation, which halves its build
  # time; the code under test keeps the build's own. (The thread sanitizer's
  # build keeps it too: its checks make unoptimised code crawl.)
  if(NOT RELVANE_SANITIZE_THREAD)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(WIN32)
    # Cross-built: tools/wine_tests.py runs it under Wine. (GCC 12 for mingw
    # warns falsely about overlapping copies inside std::string at -O3.)
    target_compile_options(${name} PRIVATE -Wno-restrict)
    set_property(GLOBAL APPEND PROPERTY RELVANE_WINDOWS_TEST_PROGRAMS ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 900)
  endif()
endfunction()
