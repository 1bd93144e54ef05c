# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS): makes
# the package again from its own contents with the standard tools, leaving
# nothing to the machine, the build folder or the time of the build.
#
# What cpack 3.25 leaves to them: the .tar.gz holds its files in the order
# the file system lists them, owned by whoever ran cpack, with the time they
# were installed; the .deb's Installed-Size counts the file system's sizes of
# its folders; both take their modes from the umask. So here every folder
# and program is 0755 and every other file 0644, owned by root, dated from
# readint_source_date(), in the order of their names; the .deb gets
# Installed-Size as dpkg-gencontrol counts it (each file's size in KiB
# rounded up, 1 for each folder) and, for a static build, its
# Static-Built-Using and Built-Using fields, which cpack cannot write.

include(${CPACK_READINT_SOURCE_DIR}/packaging/source-date.cmake)
readint_source_date(${CPACK_READINT_SOURCE_DIR} epoch origin)

function(run)
    execute_process(COMMAND ${ARGN} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    # rpmbuild makes the .rpm the same by itself, from the tree rpm-tree.cmake
    # prepares and the macros of rpm.cmake.
    if(package MATCHES "\\.rpm$")
        continue()
    endif()
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    if(package MATCHES "\\.deb$")
        run(dpkg-deb --raw-extract ${package} ${tree})

        file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
        set(kib 0)
        foreach(entry IN LISTS entries)
            if(entry MATCHES "^DEBIAN(/|$)")
                continue()
            elseif(IS_DIRECTORY ${tree}/${entry})
                math(EXPR kib "${kib} + 1")
            else()
                file(SIZE ${tree}/${entry} size)
                math(EXPR kib "${kib} + (${size} + 1023) / 1024")
            endif()
        endforeach()
        file(READ ${tree}/DEBIAN/control control)
        string(REGEX REPLACE "\nInstalled-Size: [0-9]*" "\nInstalled-Size: ${kib}" control "${control}")
        string(STRIP "${control}" control)
        if(CPACK_READINT_BUILT_USING)
            string(APPEND control "\nBuilt-Using: ${CPACK_READINT_BUILT_USING}")
        endif()
        if(CPACK_READINT_STATIC_BUILT_USING)
            string(APPEND control "\nStatic-Built-Using: ${CPACK_READINT_STATIC_BUILT_USING}")
        endif()
        file(WRITE ${tree}/DEBIAN/control "${control}\n")

        run(chmod -R u=rwX,go=rX ${tree})
        run(find ${tree} -exec touch --no-dereference --date=@${epoch} {} +)
        run(env SOURCE_DATE_EPOCH=${epoch} dpkg-deb --root-owner-group -Zgzip -z9 --build ${tree} ${package})
    elseif(package MATCHES "\\.tar\\.gz$")
        run(tar -xzf ${package} -C ${tree})
        file(GLOB top RELATIVE ${tree} ${tree}/*)
        execute_process(COMMAND env LC_ALL=C tar --create --file=- --directory=${tree} --format=gnu --sort=name
            --owner=root:0 --group=root:0 --mtime=@${epoch} --mode=u=rwX,go=rX ${top}
            COMMAND gzip -9n OUTPUT_FILE ${package} COMMAND_ERROR_IS_FATAL ANY)
    else()
        message(WARNING "readint: ${package} is left as cpack made it, which depends on the build")
    endif()
    file(REMOVE_RECURSE ${tree})
endforeach()
message(STATUS "readint: packages dated ${epoch}, from ${origin}")
