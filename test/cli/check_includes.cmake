# The command measures through the public header alone: no file of cli/ includes a header of the
# library's own (src/ and src/session/). The bundled server's header (server/) and the shared helpers
# (common/) are the command's to use.
#   cmake -DCLI=<cli folder> -DSRC=<src folder> -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB sources ${CLI}/*.cpp ${CLI}/*.h)
set(found)
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" header "${line}")
    if(EXISTS ${SRC}/${header} OR EXISTS ${SRC}/session/${header})
      get_filename_component(name ${source} NAME)
      list(APPEND found "${name}: ${header}")
    endif()
  endforeach()
endforeach()
if(found)
  string(REPLACE ";" "\n  " shown "${found}")
  message(FATAL_ERROR "the command includes the library's own headers:\n  ${shown}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of the command include only the public header of the library")
