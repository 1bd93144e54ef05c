# readint_source_date(SOURCE_DIR EPOCH_VAR ORIGIN_VAR)
#
# The time every file of a package carries, in seconds since the epoch, so
# that a package made twice from one commit is the same to the byte:
# SOURCE_DATE_EPOCH where the environment sets it, else the time of the last
# commit, else, in a tree that is not a git checkout, the date of the
# changelog's latest entry. ORIGIN_VAR says which of them it is.
#
# Configure reports it; cpack asks again when it makes the packages, since a
# commit made after configure changes it.

function(readint_source_date source epoch_var origin_var)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(epoch "$ENV{SOURCE_DATE_EPOCH}")
        set(origin "SOURCE_DATE_EPOCH in the environment")
    else()
        # Only the commit of this tree: a source tree unpacked inside some
        # other checkout must not take that one's.
        find_program(READINT_GIT git)
        set(top "")
        if(READINT_GIT)
            execute_process(COMMAND ${READINT_GIT} -C ${source} rev-parse --show-toplevel
                OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
            if(failed)
                set(top "")
            endif()
        endif()
        get_filename_component(real_source ${source} REALPATH)
        if(top)
            get_filename_component(top ${top} REALPATH)
        endif()
        if(top STREQUAL real_source)
            execute_process(COMMAND ${READINT_GIT} -C ${source} log -1 --format=%ct
                OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
            set(origin "the last commit")
        else()
            # The trailer of the newest entry: " -- name <mail>  date".
            file(STRINGS ${source}/packaging/changelog trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
            string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
            execute_process(COMMAND date -u -d "${date}" +%s
                OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
            set(origin "the changelog (${date}), as this is no git checkout")
        endif()
        if(failed)
            set(epoch "")
        endif()
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "readint: no time for the packages' files from ${origin}: \"${epoch}\"")
    endif()
    set(${epoch_var} ${epoch} PARENT_SCOPE)
    set(${origin_var} ${origin} PARENT_SCOPE)
endfunction()
