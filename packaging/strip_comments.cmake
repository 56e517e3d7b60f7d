# Run by cpack between staging and packing, after its own strip: the ELF files
# lose their .comment section (the compiler's name and version, once per
# object linked in), as Debian's dh_strip does; `strip` keeps it.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_SYMLINK ${path})
    continue()
  endif()
  file(READ ${path} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${CPACK_ORU_OBJCOPY} --remove-section=.comment ${path} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
