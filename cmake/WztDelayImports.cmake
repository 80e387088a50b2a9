# Delay-imported libraries (Windows builds).
#
# wzt_delay_import_library(<name> DEF <file.def>)
#   Makes the delay-import library wzt_delay_<name> from a .def whose names
#   carry their 32-bit stdcall argument sizes ("f@8"); the 64-bit build drops
#   the sizes, the 32-bit build imports the undecorated names.
#
# wzt_use_delay_imports(<target> <name>...)
#   Links the delay-import libraries, the program's own delay-load helper,
#   and records the descriptors as the image's delay-import directory after
#   linking (the linker leaves that directory empty).

if(NOT WZT_WINDOWS)
  function(wzt_delay_import_library)
  endfunction()
  function(wzt_use_delay_imports)
  endfunction()
  return()
endif()

string(REGEX REPLACE "g\\+\\+(-posix)?$" "dlltool" WZT_DLLTOOL_GUESS "${CMAKE_CXX_COMPILER}")
find_program(WZT_DLLTOOL NAMES ${WZT_DLLTOOL_GUESS} ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool REQUIRED)

function(wzt_delay_import_library name)
  cmake_parse_arguments(D "" "DEF" "" ${ARGN})
  file(READ ${D_DEF} def)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    string(REGEX REPLACE "([A-Za-z0-9_])@[0-9]+" "\\1" def "${def}")
    set(kill "")
  else()
    set(kill --kill-at)
  endif()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_delay.def)
  file(GENERATE OUTPUT ${generated} CONTENT "${def}")
  set(archive ${CMAKE_CURRENT_BINARY_DIR}/libwzt_delay_${name}.a)
  string(REGEX MATCH "LIBRARY[ \t]+([^ \t\r\n]+)" _ "${def}")
  set(dll ${CMAKE_MATCH_1})
  add_custom_command(OUTPUT ${archive}
    COMMAND ${WZT_DLLTOOL} --input-def ${generated} --output-delaylib ${archive} --dllname ${dll} ${kill}
    DEPENDS ${D_DEF} ${generated}
    COMMENT "Delay-import library of ${dll}")
  add_custom_target(wzt_delay_${name}_lib DEPENDS ${archive})
  # The first export, as the linker spells its symbol.
  string(REGEX MATCH "EXPORTS[ \t\r\n]+([^ \t\r\n]+)" _ "${def}")
  set(first ${CMAKE_MATCH_1})
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(first _${first})
  endif()
  add_library(wzt_delay_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(wzt_delay_${name} PROPERTIES IMPORTED_LOCATION ${archive})
  set_property(GLOBAL PROPERTY wzt_delay_${name}_symbol ${first})
  add_dependencies(wzt_delay_${name} wzt_delay_${name}_lib)
endfunction()

function(wzt_use_delay_imports target)
  foreach(name IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE wzt_delay_${name})
    # The loader binds a library as a whole at run time, so its import must
    # exist even while no code of the program names one of its functions.
    get_property(symbol GLOBAL PROPERTY wzt_delay_${name}_symbol)
    target_link_options(${target} PRIVATE "LINKER:-u,${symbol}")
  endforeach()
  target_link_libraries(${target} PRIVATE wzt_delay_helper)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/pe_delay_directory.py $<TARGET_FILE:${target}>
    COMMENT "Recording the delay-import directory of ${target}")
endfunction()
