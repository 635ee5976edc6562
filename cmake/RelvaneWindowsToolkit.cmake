# The window's toolkit for the Windows build, compiled from the Debian
# source packages that tools/fetch_windows_sources.sh unpacks (the same
# versions as the -dev packages the Linux build uses):
#   relvane_imgui  Dear ImGui's core with its GLFW and OpenGL 3 back ends
#   glfw           GLFW's own CMake project, Win32 and WGL
#   relvane_stb    stb_image
# They are compiled without the project's warning flags and their headers
# count as system headers.
set(RELVANE_WINDOWS_SOURCES ${PROJECT_SOURCE_DIR}/build/windows-sources
    CACHE PATH "Unpacked Debian sources of imgui, glfw3 and libstb")
foreach(package imgui glfw3 libstb)
  if(NOT EXISTS ${RELVANE_WINDOWS_SOURCES}/${package})
    message(FATAL_ERROR "${RELVANE_WINDOWS_SOURCES}/${package} is missing: run tools/fetch_windows_sources.sh")
  endif()
endforeach()
set(imgui_src ${RELVANE_WINDOWS_SOURCES}/imgui)
set(stb_src ${RELVANE_WINDOWS_SOURCES}/libstb)

# The headers under the names the Linux build sees in /usr/include:
# <imgui.h>, <imgui/backends/...> and <stb/...>.
set(toolkit_headers ${CMAKE_BINARY_DIR}/toolkit-headers)
file(MAKE_DIRECTORY ${toolkit_headers})
file(CREATE_LINK ${imgui_src} ${toolkit_headers}/imgui SYMBOLIC)
file(CREATE_LINK ${stb_src} ${toolkit_headers}/stb SYMBOLIC)

set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
add_subdirectory(${RELVANE_WINDOWS_SOURCES}/glfw3 ${CMAKE_BINARY_DIR}/glfw EXCLUDE_FROM_ALL SYSTEM)

add_library(relvane_imgui STATIC
  ${imgui_src}/imgui.cpp ${imgui_src}/imgui_draw.cpp ${imgui_src}/imgui_tables.cpp ${imgui_src}/imgui_widgets.cpp
  ${imgui_src}/backends/imgui_impl_glfw.cpp ${imgui_src}/backends/imgui_impl_opengl3.cpp)
target_include_directories(relvane_imgui SYSTEM PUBLIC ${imgui_src} ${toolkit_headers})
target_link_libraries(relvane_imgui PUBLIC glfw opengl32 imm32)
# C++20 deprecates some of its enum arithmetic; not ours to mend.
target_compile_options(relvane_imgui PRIVATE -w)

set(stb_image_impl ${CMAKE_BINARY_DIR}/toolkit-headers-stb_image.c)
file(WRITE ${stb_image_impl}.in "#define STB_IMAGE_IMPLEMENTATION\n#include <stb/stb_image.h>\n")
configure_file(${stb_image_impl}.in ${stb_image_impl} COPYONLY)
add_library(relvane_stb STATIC ${stb_image_impl})
target_include_directories(relvane_stb SYSTEM PUBLIC ${toolkit_headers})
