# Turns the assembled boot code into a C++ array header.
#   cmake -DINPUT=code.bin -DOUTPUT=image.h -P bin_to_header.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
if(NOT length EQUAL 852)
  message(FATAL_ERROR "${INPUT}: the boot code must be 426 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){12})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from standard_mbr.asm by the build; do not edit.\n#pragma once\n#include <cstdint>\nnamespace Engine {\nconstexpr uint8_t kBootCodeImage[] = {\n    ${bytes}\n};\n}  // namespace Engine\n")
