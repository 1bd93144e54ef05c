# Run by cpack: the .deb of a dynamic cross build depends on the glibc that
# has every symbol version the program needs (readelf -V names them).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
execute_process(COMMAND readelf --version-info --wide "${CPACK_READINT_PROGRAM}"
    OUTPUT_VARIABLE _versions RESULT_VARIABLE _failed)
string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" _versions "${_versions}")
set(_newest "")
foreach(_version IN LISTS _versions)
    string(REPLACE "GLIBC_" "" _version "${_version}")
    if(_newest STREQUAL "" OR _version VERSION_GREATER _newest)
        set(_newest ${_version})
    endif()
endforeach()
if(_failed OR _newest STREQUAL "")
    message(FATAL_ERROR "readint: no glibc symbol versions in ${CPACK_READINT_PROGRAM}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${_newest})")
