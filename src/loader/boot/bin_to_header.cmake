# Turns an assembled boot program into a C++ array header.
#   cmake -DINPUT=code.bin -DOUTPUT=image.h -DNAME=kArray -DSIZE=bytes -P bin_to_header.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR expected "${SIZE} * 2")
if(NOT length EQUAL expected)
  message(FATAL_ERROR "${INPUT}: the boot program must be ${SIZE} bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){12})" "\\1\n    " bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME_WE)
file(WRITE "${OUTPUT}" "// Generated from ${source}.asm by the build; do not edit.\n#pragma once\n#include <cstdint>\nnamespace LoaderActivator {\nconstexpr uint8_t ${NAME}[] = {\n    ${bytes}\n};\n}  // namespace LoaderActivator\n")
