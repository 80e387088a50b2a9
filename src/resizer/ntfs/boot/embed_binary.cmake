# Assembles one flat binary with nasm and writes it as a C++ array into a
# header.
#   cmake -DNASM=nasm -DSOURCE=file.asm -DWORK=dir -DNAME=kName -DSIZE=bytes -DOUTPUT=file.h -P embed_binary.cmake
get_filename_component(stem "${SOURCE}" NAME_WE)
set(bin "${WORK}/${stem}.bin")
execute_process(COMMAND "${NASM}" -f bin -o "${bin}" "${SOURCE}" RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "${SOURCE}: ${errors}")
endif()
file(READ "${bin}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR expected "${SIZE} * 2")
if(NOT length EQUAL expected)
  message(FATAL_ERROR "${SOURCE}: ${SIZE} bytes expected")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.new" "// Generated from ${stem}.asm by the build; do not edit.\n#pragma once\n#include <cstdint>\nnamespace resizer {\nconstexpr uint8_t ${NAME}[${SIZE}] = {\n    ${bytes}\n};\n}  // namespace resizer\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
