# What a user or a distribution gets beside the program: the manual page and
# the changelog compressed, the copyright file, the README, and the .deb and
# .tar.gz that cpack makes of them (cpack in a release build folder).

find_program(READINT_GZIP gzip REQUIRED)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_out ${PROJECT_BINARY_DIR}/packaging)

# gzip -n: no name or time stamp in the header, so the same input always
# gives the same bytes.
set(_compressed "")
foreach(source IN ITEMS ${PROJECT_SOURCE_DIR}/docs/readint.1 ${_packaging}/changelog)
    get_filename_component(_name ${source} NAME)
    add_custom_command(OUTPUT ${_out}/${_name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_out}/${_name}
        COMMAND ${READINT_GZIP} -9nf ${_out}/${_name}
        DEPENDS ${source}
        COMMENT "Compressing ${_name}"
        VERBATIM)
    list(APPEND _compressed ${_out}/${_name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${_compressed})

# The copyright file names the C library linked into a static build, whose
# licence comes with the program.
if(READINT_LINK STREQUAL "musl")
    set(READINT_LINKED_WITH "Comment:
 The readint program is linked statically with the musl C library,
 Copyright 2005-2020 Rich Felker and many other contributors, distributed
 under the Expat licence below.
")
elseif(READINT_LINK STREQUAL "glibc-static")
    set(READINT_LINKED_WITH "Comment:
 The readint program is linked statically with the GNU C Library,
 distributed under the GNU Lesser General Public License, version 2.1 or
 later; on Debian systems its text is in /usr/share/common-licenses/LGPL-2.1.
")
else()
    set(READINT_LINKED_WITH "")
endif()
configure_file(${_packaging}/copyright.in ${_out}/copyright @ONLY)

install(FILES ${_out}/readint.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_out}/copyright ${_out}/changelog.gz ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_packaging}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME readint)

set(CPACK_PACKAGE_NAME readint)
set(CPACK_PACKAGE_VENDOR "readint developers")
set(CPACK_PACKAGE_CONTACT "readint developers <dev@readint.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "readint writes a prompt, reads one optionally signed decimal integer
from standard input as the %d conversion of scanf does, and reports it on
standard output in one line.

It takes from standard input only the white space before the number and the
number itself, whether that is a file, a pipe, a socket or a terminal, so
the next command of a script reads the rest. A failed read or write is
reported on standard error and in the exit status. It is made to be started
thousands of times from scripts: it starts in little more time than any
process takes.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${READINT_DEB_ARCHITECTURE})
# The static build needs no shared library; dpkg-shlibdeps says what the
# dynamic one needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
