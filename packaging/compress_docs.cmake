# Run by cpack between staging and packing: Debian ships manual pages, and
# documents over 4 KiB (but the copyright file and examples), gzipped (-9, no
# name or time stamp), as dh_compress does; `cmake --install` leaves them as
# they are.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+$")
file(GLOB_RECURSE docs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER docs INCLUDE REGEX "/share/doc/[^/]+/[^/]+$")
list(FILTER docs EXCLUDE REGEX "/(copyright|[^/]+\\.gz)$")
foreach(doc IN LISTS docs)
  file(SIZE ${doc} size)
  if(size GREATER 4096)
    list(APPEND pages ${doc})
  endif()
endforeach()
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
