# What a user or a distribution gets beside the program: the manual page,
# the changelog, the README and the licence, as they are, since Debian,
# Fedora and Arch compress what they install themselves; what the project's
# own .deb and .rpm hold instead, the manual page and the changelog
# compressed, as Debian's and rpm's policies want them; what Debian's
# packages have beside those, the copyright file and lintian's overrides;
# and the .deb, .rpm and .tar.gz that cpack makes of them (cpack in a
# release build folder).

find_program(READINT_GZIP gzip REQUIRED)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_out ${PROJECT_BINARY_DIR}/packaging)

# The manual page gets the version in its title line. gzip -n: no name or
# time stamp in the header, so the same input always gives the same bytes.
add_custom_command(OUTPUT ${_out}/readint.1
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/docs/readint.1 -DOUTPUT=${_out}/readint.1
        -DVERSION=${PROJECT_VERSION} -P ${_packaging}/manual.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/readint.1 ${_packaging}/manual.cmake
    COMMENT "Stamping readint.1 with version ${PROJECT_VERSION}"
    VERBATIM)
add_custom_command(OUTPUT ${_out}/compressed/readint.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}/compressed
    COMMAND ${READINT_GZIP} -9nc ${_out}/readint.1 > ${_out}/compressed/readint.1.gz
    DEPENDS ${_out}/readint.1
    COMMENT "Compressing readint.1"
    VERBATIM)
add_custom_command(OUTPUT ${_out}/compressed/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}/compressed
    COMMAND ${READINT_GZIP} -9nc ${_packaging}/changelog > ${_out}/compressed/changelog.gz
    DEPENDS ${_packaging}/changelog
    COMMENT "Compressing changelog"
    VERBATIM)
add_custom_target(documents ALL DEPENDS ${_out}/readint.1 ${_out}/compressed/readint.1.gz ${_out}/compressed/changelog.gz)

# readint_built_using(FILE VAR): "source (= version)" of the Debian package
# that installed FILE, or nothing where dpkg does not know it (a C library
# built by hand, a system without dpkg).
function(readint_built_using file var)
    set(${var} "" PARENT_SCOPE)
    find_program(READINT_DPKG_QUERY dpkg-query)
    if(NOT READINT_DPKG_QUERY)
        return()
    endif()
    # dpkg knows the file by its real name: no "..", no /lib for /usr/lib.
    get_filename_component(file ${file} REALPATH)
    execute_process(COMMAND ${READINT_DPKG_QUERY} --search ${file}
        OUTPUT_VARIABLE owners RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
        return()
    endif()
    # Lines of "package[:arch][, package...]: FILE", and "diversion by" ones.
    string(REPLACE "\n" ";" owners "${owners}")
    set(package "")
    foreach(line IN LISTS owners)
        string(REPLACE ": ${file}" "" owner "${line}")
        if(NOT line MATCHES "^diversion" AND owner MATCHES "^[a-z0-9][^ :,]*(:[a-z0-9]+)?(,|$)")
            string(REGEX REPLACE ",.*" "" package "${owner}")
            break()
        endif()
    endforeach()
    if(NOT package)
        return()
    endif()
    execute_process(COMMAND ${READINT_DPKG_QUERY} --show
        [=[--showformat=${source:Package} (= ${source:Version})]=] ${package}
        OUTPUT_VARIABLE source RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND source MATCHES "^[a-z0-9][a-z0-9+.-]+ \\(= [^)]+\\)$")
        set(${var} "${source}" PARENT_SCOPE)
    endif()
endfunction()

# The copyright file names what the program holds of others' code: of GCC,
# its start files and perhaps parts of libgcc, in every build; of the C
# library, everything a static link can take in. A static build's .deb names
# the versions of both in Static-Built-Using, as Debian does.
set(READINT_COPYRIGHT_PARTS "")
set(READINT_STATIC_BUILT_USING "")
set(READINT_BUILT_USING "")
set(_libc_source "")
if(READINT_LINK STREQUAL "glibc")
    set(READINT_COPYRIGHT_COMMENT "
 usr/bin/readint is linked with the shared GNU C Library, which is not part
 of this package. Like any program that GCC links, it holds GCC's start
 and end files and may hold parts of GCC's run-time library, libgcc, given
 in the paragraph after readint's, with paths in GCC's sources under gcc/;
 and it holds glibc's start files (Scrt1.o, crti.o, crtn.o), which glibc
 gives unlimited permission to link with any program.")
elseif(READINT_LINK STREQUAL "musl-dynamic")
    set(READINT_COPYRIGHT_COMMENT "
 usr/bin/readint is linked with the shared musl C library, which is not
 part of this package. It holds musl's start files (Scrt1.o, crti.o,
 crtn.o), GCC's start and end files, and may hold parts of GCC's run-time
 library, libgcc: their paragraphs follow readint's, with paths in their
 sources under musl/ and gcc/.")
    file(READ ${_packaging}/copyright-musl READINT_COPYRIGHT_PARTS)
    string(APPEND READINT_COPYRIGHT_PARTS "\n")
else()
    if(READINT_LINK STREQUAL "musl")
        set(_libc musl)
        set(_libc_name "the musl C library")
        set(_libc_a ${READINT_MUSL_LIB_DIR}/libc.a)
    else()
        set(_libc glibc)
        set(_libc_name "the GNU C Library")
        execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.a
            OUTPUT_VARIABLE _libc_a OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    set(READINT_COPYRIGHT_COMMENT "
 usr/bin/readint is linked statically: besides its own code it holds parts
 of ${_libc_name} and of GCC's run-time library, libgcc, with GCC's
 start and end files. Their paragraphs follow readint's, as Debian's
 copyright files for ${_libc} and gcc give them for the whole of each
 library, with paths in their sources under ${_libc}/ and gcc/; a static
 link takes only the parts that the program calls.")
    file(READ ${_packaging}/copyright-${_libc} READINT_COPYRIGHT_PARTS)
    string(APPEND READINT_COPYRIGHT_PARTS "\n")

    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
        OUTPUT_VARIABLE _libgcc_a OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_built_using "")
    foreach(library IN ITEMS ${_libc_a} ${_libgcc_a})
        readint_built_using(${library} _source)
        if(NOT _source)
            message(STATUS "readint: no Debian package owns ${library}, so Static-Built-Using leaves it out")
        elseif(library STREQUAL _libc_a)
            set(_libc_source "${_source}")
        endif()
        list(APPEND _built_using ${_source})
    endforeach()
    list(REMOVE_DUPLICATES _built_using)
    list(JOIN _built_using ", " READINT_STATIC_BUILT_USING)
    if(READINT_STATIC_BUILT_USING)
        message(STATUS "readint: Static-Built-Using: ${READINT_STATIC_BUILT_USING}")
    endif()
    # Debian Policy (7.8) asks Built-Using to keep the sources of what the
    # package holds when a licence asks for them to be offered: glibc's does
    # (LGPL), musl's (MIT) and libgcc's (its GPL's exception) do not.
    if(_libc STREQUAL "glibc" AND _libc_source)
        set(READINT_BUILT_USING "${_libc_source}")
        message(STATUS "readint: Built-Using: ${READINT_BUILT_USING}")
    endif()
endif()
file(READ ${_packaging}/copyright-gcc _gcc)
string(APPEND READINT_COPYRIGHT_PARTS "${_gcc}\n")
configure_file(${_packaging}/copyright.in ${_out}/copyright @ONLY)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_out}/readint.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documents)
install(FILES ${_packaging}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)
# The same compressed, for the project's .deb and .rpm alone.
install(FILES ${_out}/compressed/readint.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT compressed EXCLUDE_FROM_ALL)
install(FILES ${_out}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT compressed EXCLUDE_FROM_ALL)
# The licence, where Fedora's %license and Arch put it. A static program
# holds parts of its C library and of libgcc, and musl's licence asks for
# its notice in every copy: the copyright file, which names them all, goes
# with it.
set(_licenses ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${_licenses} COMPONENT licence)
if(NOT READINT_LINK STREQUAL "glibc")
    install(FILES ${_out}/copyright DESTINATION ${_licenses} COMPONENT licence)
endif()
# Debian's own, for the .deb alone: its copyright file, where Debian
# keeps every licence instead, and lintian's overrides. A plain install
# leaves them out.
install(FILES ${_out}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
if(READINT_LINK MATCHES "^(musl|glibc-static)$")
    install(FILES ${_packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME readint COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# The source release and its recipes (packaging/source-release.cmake): not
# part of a build, but of the release workflow's.
add_custom_target(source_release
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}
        -DVERSION=${PROJECT_VERSION} "-DSUMMARY=${PROJECT_DESCRIPTION}" -P ${_packaging}/source-release.cmake
    COMMENT "The source release of readint ${PROJECT_VERSION}"
    VERBATIM)

include(${_packaging}/source-date.cmake)
readint_source_date(${PROJECT_SOURCE_DIR} _epoch _origin)
message(STATUS "readint: the packages date their files from ${_origin}, now ${_epoch}")

set(CPACK_PACKAGE_NAME readint)
set(CPACK_PACKAGE_VENDOR "readint developers")
set(CPACK_PACKAGE_CONTACT "readint developers <dev@readint.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description, which the recipes of the source release share.
file(READ ${_packaging}/description CPACK_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_packaging}/description)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR "DEB;TGZ;RPM")
set(CPACK_STRIP_FILES ON)
# The .deb is made of the program's files, its compressed documents and
# Debian's files, without the licence, which its copyright file holds; the
# .rpm of the program's files, its compressed documents and the licence;
# the .tar.gz of what a plain install puts (packaging/cpack-components.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_READINT_DEB_COMPONENTS ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME} compressed debian)
set(CPACK_READINT_RPM_COMPONENTS ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME} compressed licence)
set(CPACK_COMPONENTS_ALL ${CPACK_READINT_DEB_COMPONENTS} licence)
set(CPACK_PROJECT_CONFIG_FILE ${_packaging}/cpack-components.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(READINT_DEB_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${READINT_DEB_ARCHITECTURE})
    # And the .tar.gz of each machine a name of its own.
    set(CPACK_SYSTEM_NAME Linux-${READINT_DEB_ARCHITECTURE})
endif()
# The static build needs no shared library; dpkg-shlibdeps says what the
# dynamic one needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build's dynamic program cannot be given to dpkg-shlibdeps, which
# wants the target's C library installed as a package of that machine: its
# dependency comes from the newest glibc symbol version the program needs.
if(CMAKE_CROSSCOMPILING AND READINT_LINK STREQUAL "glibc")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_READINT_GLIBC_DEPENDS ${_packaging}/glibc-depends.cmake)
    set(CPACK_READINT_PROGRAM ${PROJECT_BINARY_DIR}/readint)
endif()
# dpkg-shlibdeps knows no musl library by the name the dynamic musl program
# needs: Debian's musl package holds it.
if(READINT_LINK STREQUAL "musl-dynamic")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS musl)
endif()
# Made again, the same to the byte from one commit, by reproducible.cmake.
set(CPACK_POST_BUILD_SCRIPTS ${_packaging}/reproducible.cmake)
set(CPACK_READINT_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_READINT_STATIC_BUILT_USING "${READINT_STATIC_BUILT_USING}")
set(CPACK_READINT_BUILT_USING "${READINT_BUILT_USING}")
include(${_packaging}/rpm.cmake)
include(CPack)
