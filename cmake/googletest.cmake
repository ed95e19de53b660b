# Built from Debian's sources, so that the cross and sanitizer builds have it too.
set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source tree")
set(INSTALL_GTEST OFF)
set(BUILD_GMOCK OFF)
add_subdirectory(${GOOGLETEST_SOURCE_DIR} googletest EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(gtest PRIVATE -O1 -w)
include(GoogleTest)
