# Writes a header with the bytes of an assembled guest image and the address
# of each of its labels, for the emulator tests.
#   cmake -DSOURCE=<x.nasm> -DBINARY=<x.bin> -DMAP=<x.map> -DNAMESPACE=<name>
#         -DOUTPUT=<x.h> -P EmbedGuest.cmake
# The header declares, in namespace guest::<name>:
#   kOrigin   the image's load address (its org);
#   k<Label>  the address of every label (local labels, with a dot, are left
#             out);
#   kImage    the bytes, a std::array<uint8_t, N>.
foreach(variable SOURCE BINARY MAP NAMESPACE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "EmbedGuest.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${SOURCE}" source)
if(NOT source MATCHES "\n[ \t]*org[ \t]+(0x[0-9A-Fa-f]+)")
  message(FATAL_ERROR "EmbedGuest.cmake: ${SOURCE} has no 'org 0x...' line")
endif()
set(origin "${CMAKE_MATCH_1}")

# Labels: the map's section listing, "<real> <virtual> <name>" in hex.
file(STRINGS "${MAP}" map_lines)
set(labels "")
foreach(line IN LISTS map_lines)
  if(line MATCHES "^[ \t]*([0-9A-Fa-f]+)[ \t]+([0-9A-Fa-f]+)[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*$")
    string(APPEND labels "inline constexpr uint32_t k${CMAKE_MATCH_3} = 0x${CMAKE_MATCH_2};\n")
  endif()
endforeach()

file(READ "${BINARY}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "EmbedGuest.cmake: ${BINARY} is empty")
endif()
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f], " 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
string(REGEX REPLACE " \n" "\n    " bytes "${bytes}")
string(REGEX REPLACE "[ \n]+$" "" bytes "${bytes}")

get_filename_component(source_name "${SOURCE}" NAME)
set(content "// Generated from ${source_name} by EmbedGuest.cmake.
#pragma once

#include <array>
#include <cstdint>

namespace guest::${NAMESPACE} {

inline constexpr uint32_t kOrigin = ${origin};
${labels}
inline constexpr std::array<uint8_t, ${byte_count}> kImage = {
    ${bytes}
};

}  // namespace guest::${NAMESPACE}
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
