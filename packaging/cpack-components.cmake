# Run by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): which
# components its package holds, as package.cmake says; and, for the .deb
# of a dynamic cross build, its dependency on glibc.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL ${CPACK_READINT_DEB_COMPONENTS})
elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_COMPONENTS_ALL ${CPACK_READINT_RPM_COMPONENTS})
endif()
if(CPACK_READINT_GLIBC_DEPENDS)
    include(${CPACK_READINT_GLIBC_DEPENDS})
endif()
