# The source release of the git checkout SOURCE_DIR, made in OUTPUT_DIR by
# the source_release target (the release workflow builds it):
#   readint-VERSION.tar.gz         every file git tracks, as it is in the
#                                  tree, under readint-VERSION/
#   readint-VERSION.tar.gz.sha256  its SHA-256, as sha256sum -c reads it
#   recipes/                       packaging's recipes filled in for it:
#                                  debian/, readint.spec and PKGBUILD
# As the packages are, the tarball is the same to the byte from one commit:
# its entries in the order of their names, owned by root, dated from
# readint_source_date(), folders and programs 0755 and the rest 0644, and
# gzip -n. A tree that is no git checkout (an unpacked release) makes none,
# as git alone knows which of its files are the sources.
#   cmake -DSOURCE_DIR=DIR -DOUTPUT_DIR=DIR -DVERSION=X.Y.Z "-DSUMMARY=TEXT"
#         -P source-release.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/rpm-changelog.cmake)

function(run)
    execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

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

# git quotes a name with unusual bytes, which would then name no file.
execute_process(COMMAND ${READINT_GIT} -C ${source} -c core.quotePath=true ls-files
    OUTPUT_VARIABLE tracked COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" tracked "${tracked}")
set(entries ${name})
foreach(file IN LISTS tracked)
    if(file MATCHES "^\"" OR file MATCHES ";")
        message(FATAL_ERROR "readint: the source release cannot hold ${file}: rename it")
    endif()
    if(NOT EXISTS ${source}/${file} AND NOT IS_SYMLINK ${source}/${file})
        message(FATAL_ERROR "readint: ${file} is tracked but not in the tree: restore it or commit its removal")
    endif()
    list(APPEND entries ${name}/${file})
    get_filename_component(folder ${file} DIRECTORY)
    while(folder)
        list(APPEND entries ${name}/${folder})
        get_filename_component(folder ${folder} DIRECTORY)
    endwhile()
endforeach()
list(REMOVE_DUPLICATES entries)
list(SORT entries)
execute_process(COMMAND ${READINT_GIT} -C ${source} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes COMMAND_ERROR_IS_FATAL ANY)
if(changes)
    message(STATUS "readint: note: the source release holds changes not yet committed")
endif()

readint_source_date(${source} epoch origin)
set(stage ${OUTPUT_DIR}/source-release)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
# The tree, under the release's name, through a link that tar follows.
file(CREATE_LINK ${source} ${stage}/${name} SYMBOLIC)
list(JOIN entries "\n" listing)
file(WRITE ${stage}/entries "${listing}\n")
set(tarball ${OUTPUT_DIR}/${name}.tar.gz)
execute_process(COMMAND env LC_ALL=C tar --create --file=- --directory=${stage} --dereference --no-recursion
    --verbatim-files-from --files-from=${stage}/entries --format=gnu --owner=root:0 --group=root:0
    --mtime=@${epoch} --mode=u=rwX,go=rX
    COMMAND gzip -9n OUTPUT_FILE ${tarball}.part COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${tarball}.part ${tarball})
file(SHA256 ${tarball} sha256)
file(WRITE ${tarball}.sha256 "${sha256}  ${name}.tar.gz\n")
file(REMOVE_RECURSE ${stage})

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
message(STATUS "readint: ${tarball}, ${sha256}, dated from ${origin}; its recipes in ${recipes}")
