# relvane_add_library(name SOURCES ... [LINUX ...] [WIN32 ...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library per src/ folder. Platform-specific files are whole files,
# picked here by the target system rather than by #ifdef inside functions.
set(RELVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion)

function(relvane_apply_options target)
  target_compile_options(${target} PRIVATE ${RELVANE_WARNINGS})
  if(RELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(relvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINUX;WIN32;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(WIN32)
    list(APPEND sources ${ARG_WIN32})
  else()
    list(APPEND sources ${ARG_LINUX})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  relvane_apply_options(${name})
endfunction()

# relvane_add_test(name SOURCES ... DEPS ...): one gtest executable per subsystem.
function(relvane_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main relvane_test_support)
  relvane_apply_options(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
