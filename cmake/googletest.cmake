# GoogleTest for the tests: Debian's libraries, which are built against libstdc++, or for a build
# with another C++ library (clang's -stdlib=libc++) GoogleTest built here from Debian's sources,
# with this build's compiler and flags. Sets GTest_FOUND.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <version>
#ifndef __GLIBCXX__
#error not libstdc++
#endif
int main() {}
]] RAMGLANCE_LIBSTDCXX)
if(RAMGLANCE_LIBSTDCXX)
  find_package(GTest)
  return()
endif()

set(RAMGLANCE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built for a C++ library other than libstdc++")
if(NOT EXISTS ${RAMGLANCE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(STATUS "GoogleTest's sources not found in ${RAMGLANCE_GOOGLETEST_SOURCE}")
  set(GTest_FOUND FALSE)
  return()
endif()
set(INSTALL_GTEST OFF)
# Warnings of GoogleTest's own are not this project's to fix: SYSTEM for its headers, and no
# -Werror for its sources.
add_subdirectory(${RAMGLANCE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                 SYSTEM)
foreach(library gtest gtest_main gmock gmock_main)
  target_compile_options(${library} PRIVATE -Wno-error)
endforeach()
include(GoogleTest)  # as find_package(GTest) does
set(GTest_FOUND TRUE)
