# The manual page with the version in its title line: docs/readint.1 names
# its source "readint", and the page installed "readint VERSION".
#   cmake -DSOURCE=docs/readint.1 -DOUTPUT=PATH -DVERSION=X.Y.Z -P manual.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${SOURCE}" page)
string(REGEX REPLACE "^(\\.TH READINT 1 [^ \n]+) readint " "\\1 \"readint ${VERSION}\" " stamped "${page}")
if(stamped STREQUAL page)
    message(FATAL_ERROR "${SOURCE} should begin with \".TH READINT 1 DATE readint ...\"")
endif()
file(WRITE "${OUTPUT}" "${stamped}")
