# The source release of the git checkout SOURCE_DIR, made in OUTPUT_DIR:
#   readint-VERSION.tar.gz         every file git tracks, as it is in the
#                                  tree, under readint-VERSION/
#   readint-VERSION.tar.gz.sha256  its SHA-256, as sha256sum -c reads it
#   recipes/                       packaging's recipes filled in for it:
#                                  debian/, readint.spec, PKGBUILD and
#                                  APKBUILD
# It needs CMake and git alone, and no configure:
#   cmake -P packaging/source-release.cmake
# makes it in build/release from the checkout the script is in, with the
# version of the changelog's newest entry; the release workflow makes it
# the same way (the source_release target), with OUTPUT_DIR, VERSION and
# SUMMARY from the build:
#   cmake [-DSOURCE_DIR=DIR] [-DOUTPUT_DIR=DIR] [-DVERSION=X.Y.Z] ["-DSUMMARY=TEXT"]
#         -P source-release.cmake
# As the packages are, the tarball is the same to the byte from one commit:
# git archive writes its entries in the order of their names, owned by root,
# folders and programs 0755 and the rest 0644, gzipped without a time
# stamp, each dated from readint_source_date() (the time of a commit that
# holds the tree, made for it). A tree that is no git checkout (an unpacked
# release) makes none, as git alone knows which of its files are the
# sources.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/rpm-changelog.cmake)

if(NOT SOURCE_DIR)
    get_filename_component(SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()
if(NOT OUTPUT_DIR)
    set(OUTPUT_DIR ${SOURCE_DIR}/build/release)
endif()
# As CMakeLists.txt reads them.
if(NOT VERSION)
    file(STRINGS ${SOURCE_DIR}/packaging/changelog newest LIMIT_COUNT 1)
    if(NOT newest MATCHES "^readint \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
        message(FATAL_ERROR "readint: packaging/changelog should begin with \"readint (X.Y.Z) ...\", not \"${newest}\"")
    endif()
    set(VERSION ${CMAKE_MATCH_1})
endif()
if(NOT SUMMARY)
    file(READ ${SOURCE_DIR}/CMakeLists.txt lists)
    if(NOT lists MATCHES "\nproject\\(readint[^)]* DESCRIPTION \"([^\"]+)\"")
        message(FATAL_ERROR "readint: CMakeLists.txt's project() gives no DESCRIPTION")
    endif()
    set(SUMMARY "${CMAKE_MATCH_1}")
endif()

set(name readint-${VERSION})
find_program(READINT_GIT git)
set(top "")
if(READINT_GIT)
    execute_process(COMMAND ${READINT_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
        OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
        set(top "")
    endif()
endif()
get_filename_component(source ${SOURCE_DIR} REALPATH)
if(top)
    get_filename_component(top ${top} REALPATH)
endif()
if(NOT top STREQUAL source)
    message(STATUS "readint: no source release: ${SOURCE_DIR} is no git checkout, "
        "and git alone knows which of its files are the sources")
    return()
endif()

# The tracked files as they are in the tree: git stash create makes a
# commit of them where they differ from the last commit's, and no stash.
execute_process(COMMAND ${READINT_GIT} -C ${source} stash create
    OUTPUT_VARIABLE changed OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(changed)
    message(STATUS "readint: note: the source release holds changes not yet committed")
    set(tree ${changed}^{tree})
else()
    set(tree HEAD^{tree})
endif()
# git archive dates the entries from the commit it is given: one of the
# tree alone, by nobody in particular, at the packages' time.
readint_source_date(${source} epoch origin)
execute_process(COMMAND ${CMAKE_COMMAND} -E env
        GIT_AUTHOR_NAME=readint GIT_AUTHOR_EMAIL=dev@readint.invalid "GIT_AUTHOR_DATE=${epoch} +0000"
        GIT_COMMITTER_NAME=readint GIT_COMMITTER_EMAIL=dev@readint.invalid "GIT_COMMITTER_DATE=${epoch} +0000"
        ${READINT_GIT} -C ${source} commit-tree -m "${name}" ${tree}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# git compresses by itself from 2.38, the same whatever gzip the machine
# has; a tar.gz command of the user's own would give other bytes.
execute_process(COMMAND ${READINT_GIT} --version OUTPUT_VARIABLE git_version)
set(gzip "")
if(git_version MATCHES "([0-9]+\\.[0-9]+)" AND CMAKE_MATCH_1 VERSION_GREATER_EQUAL 2.38)
    set(gzip -c "tar.tar.gz.command=git archive gzip")
endif()
file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(tarball ${OUTPUT_DIR}/${name}.tar.gz)
execute_process(COMMAND ${READINT_GIT} -C ${source} ${gzip} -c tar.umask=022 archive --format=tar.gz -9 --prefix=${name}/ --output=${tarball}.part ${commit}
    COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${tarball}.part ${tarball})
file(SHA256 ${tarball} sha256)
file(SHA512 ${tarball} sha512)
file(WRITE ${tarball}.sha256 "${sha256}  ${name}.tar.gz\n")

# The recipes. Debian's changelog entry is the release's, with Debian's
# revision 1 and the newest entry's trailer.
set(packaging ${source}/packaging)
file(STRINGS ${packaging}/changelog trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
file(READ ${packaging}/description DESCRIPTION)
string(STRIP "${DESCRIPTION}" DESCRIPTION)
# Debian's description: each line indented, a blank one a " .".
string(REGEX REPLACE "\n\n" "\n.\n" DEBIAN_DESCRIPTION "${DESCRIPTION}")
string(REPLACE "\n" "\n " DEBIAN_DESCRIPTION " ${DEBIAN_DESCRIPTION}")
string(REPLACE "%" "%%" RPM_DESCRIPTION "${DESCRIPTION}")
set(recipes ${OUTPUT_DIR}/recipes)
file(REMOVE_RECURSE ${recipes})
readint_rpm_changelog(${packaging}/changelog 1 ${recipes}/changelog.rpm)
file(READ ${recipes}/changelog.rpm RPM_CHANGELOG)
string(STRIP "${RPM_CHANGELOG}" RPM_CHANGELOG)
file(REMOVE ${recipes}/changelog.rpm)
set(SHA256 ${sha256})
set(SHA512 ${sha512})
set(DEBIAN_TRAILER "${trailer}")

file(GLOB_RECURSE debian RELATIVE ${packaging}/debian ${packaging}/debian/*)
foreach(file IN LISTS debian)
    if(file MATCHES "^(.*)\\.in$")
        configure_file(${packaging}/debian/${file} ${recipes}/debian/${CMAKE_MATCH_1} @ONLY)
    else()
        configure_file(${packaging}/debian/${file} ${recipes}/debian/${file} COPYONLY)
    endif()
endforeach()
configure_file(${packaging}/fedora/readint.spec.in ${recipes}/readint.spec @ONLY)
configure_file(${packaging}/arch/PKGBUILD.in ${recipes}/PKGBUILD @ONLY)
configure_file(${packaging}/alpine/APKBUILD.in ${recipes}/APKBUILD @ONLY)
message(STATUS "readint: ${tarball}, ${sha256}, dated from ${origin}; its recipes in ${recipes}")
