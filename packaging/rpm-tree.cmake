# Run by cpack for the .rpm once it has installed the package's files in its
# staging folder, before rpmbuild packs them (CPACK_PRE_BUILD_SCRIPTS). rpm
# takes each file's mode and time from that folder, where they come from the
# umask and the time of the build: so here every folder and program is 0755
# and every other file 0644, dated from readint_source_date(), which
# rpmbuild gets as SOURCE_DATE_EPOCH for the build time as well (it stays
# set for what cpack makes after, which takes the same time from it).

if(NOT CPACK_GENERATOR STREQUAL "RPM")
    return()
endif()
include(${CPACK_READINT_SOURCE_DIR}/packaging/source-date.cmake)
readint_source_date(${CPACK_READINT_SOURCE_DIR} epoch origin)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})

set(tree ${CPACK_TEMPORARY_DIRECTORY})
execute_process(COMMAND chmod -R u=rwX,go=rX ${tree} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND find ${tree} -exec touch --no-dereference --date=@${epoch} {} +
    COMMAND_ERROR_IS_FATAL ANY)
