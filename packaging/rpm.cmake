# The .rpm, from the files of the .deb: what package.cmake includes before
# CPack, to set the RPM generator's fields, and the rpm macros that keep the
# build machine, its time and its tools out of the package.

# The licence of everything the program holds, as an SPDX expression:
# readint's, its C library's (musl's whole or its start files, or glibc's;
# the dynamic glibc build holds only glibc's start files, which may be
# linked into any program), and
# GCC's start files and run-time.
set(_licence MIT)
if(READINT_LINK STREQUAL "glibc-static")
    string(APPEND _licence " AND LGPL-2.1-or-later")
elseif(READINT_LINK STREQUAL "glibc")
    string(APPEND _licence " AND LGPL-2.1-or-later WITH GCC-exception-2.0")
endif()
string(APPEND _licence " AND GPL-3.0-or-later WITH GCC-exception-3.1")
set(CPACK_RPM_PACKAGE_LICENSE "${_licence}")

include(${_packaging}/rpm-changelog.cmake)
set(CPACK_RPM_PACKAGE_RELEASE 1)
readint_rpm_changelog(${_packaging}/changelog ${CPACK_RPM_PACKAGE_RELEASE} ${_out}/changelog.rpm)
set(CPACK_RPM_CHANGELOG_FILE ${_out}/changelog.rpm)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
if(READINT_RPM_ARCHITECTURE)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${READINT_RPM_ARCHITECTURE})
endif()
set(CPACK_RPM_PACKAGE_URL "https://readint.invalid/")
set(CPACK_RPM_PACKAGE_GROUP Applications/System)
# The .deb's description, each "%" doubled, as rpm would expand it.
string(REPLACE "%" "%%" CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The static program needs nothing; rpm would have it require the dynamic
# loader's rtld(GNU_HASH), for the hash table every PIE has.
if(NOT READINT_LINK STREQUAL "glibc")
    set(CPACK_RPM_PACKAGE_AUTOREQ no)
endif()
# Under /usr, where cpack's RPM generator installs, the folders of the
# system stay the system's. The licences are marked as such, which rpm
# installs even where it leaves the documentation out.
set(_usr /usr)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${_usr}/${CMAKE_INSTALL_MANDIR} ${_usr}/${CMAKE_INSTALL_MANDIR}/man1
    ${_usr}/${CMAKE_INSTALL_DATAROOTDIR}/licenses)
set(CPACK_RPM_USER_FILELIST
    "%license ${_usr}/${_licenses}/LICENSE"
    "%doc ${_usr}/${CMAKE_INSTALL_DOCDIR}/README.md"
    "%doc ${_usr}/${CMAKE_INSTALL_DOCDIR}/changelog.gz")
if(NOT READINT_LINK STREQUAL "glibc")
    list(APPEND CPACK_RPM_USER_FILELIST "%license ${_usr}/${_licenses}/copyright")
endif()

# The package holds the files of the .deb as they are: rpm's brp scripts
# (%__os_install_post) would strip the stripped program again with the build
# machine's strip, which knows no other machine's, and take its .comment
# out, and would unpack the manual page to compress it again. No .build-id
# links, as no debuginfo package goes with them. The build host is a fixed
# name, and the build time and every file's time SOURCE_DATE_EPOCH, which
# rpm-tree.cmake sets when cpack runs.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define __os_install_post %{nil}
%define _build_id_links none
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${_packaging}/rpm-tree.cmake)
