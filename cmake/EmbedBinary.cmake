# Writes a C++ source that returns the bytes of a binary file from a function
# of namespace firmware (declared in Firmware/Images.h).
#   cmake -DINPUT=<file.bin> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P EmbedBinary.cmake
foreach(variable INPUT OUTPUT FUNCTION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "EmbedBinary.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "EmbedBinary.cmake: ${INPUT} is empty")
endif()
math(EXPR byte_count "${hex_length} / 2")

# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f], " 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
string(REGEX REPLACE " \n" "\n    " bytes "${bytes}")
string(REGEX REPLACE "[ \n]+$" "" bytes "${bytes}")

get_filename_component(input_name "${INPUT}" NAME)
set(content "// Generated from ${input_name} (${byte_count} bytes) by cmake/EmbedBinary.cmake.
#include \"Firmware/Images.h\"

namespace firmware {
namespace {

constexpr uint8_t kImage[${byte_count}] = {
    ${bytes}
};

}  // namespace

std::span<const uint8_t> ${FUNCTION}() { return kImage; }

}  // namespace firmware
")

# Leave the file alone when nothing changed, so that dependents do not rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
