# GoogleTest for the machine the tests run on. Debian installs it for each of
# its architectures (libgtest-dev, libgtest-dev:arm64, ...); for a target it
# has none for (riscv64 in Debian 12), READINT_GOOGLETEST_SOURCE names
# GoogleTest's sources (Debian: googletest, in /usr/src/googletest), which are
# then built with the tests. Either way GTest_FOUND says whether it is there.
set(READINT_GOOGLETEST_SOURCE "" CACHE PATH "GoogleTest's sources, to build with the tests instead of finding it installed")
# Missing sources fail the configure where GoogleTest is required, as a
# missing package does.
if(READINT_GOOGLETEST_SOURCE AND NOT EXISTS ${READINT_GOOGLETEST_SOURCE}/CMakeLists.txt)
    set(_missing "READINT_GOOGLETEST_SOURCE: no CMakeLists.txt in ${READINT_GOOGLETEST_SOURCE} "
        "(Debian: apt-get install googletest)")
    if(CMAKE_REQUIRE_FIND_PACKAGE_GTest)
        message(FATAL_ERROR ${_missing})
    endif()
    message(STATUS ${_missing})
    set(GTest_FOUND FALSE)
elseif(READINT_GOOGLETEST_SOURCE)
    set(BUILD_GMOCK OFF)
    set(INSTALL_GTEST OFF)
    add_subdirectory(${READINT_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # Its code is not held to readint's warnings.
    set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
    set(GTest_FOUND TRUE)
    message(STATUS "readint: GoogleTest built from ${READINT_GOOGLETEST_SOURCE}")
else()
    find_package(GTest)
endif()
