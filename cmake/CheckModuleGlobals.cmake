# Every writable global of the module must live in the section rvp_globals,
# which the bench returns to its load image for each new Machine. A global in
# .data, .data.* or .bss* would keep its value from one machine to the next.
# Read-only data that needs relocation (.data.rel.ro*) is not state.
#
#   cmake -DARCHIVE=<module library or object> -P CheckModuleGlobals.cmake
if(NOT DEFINED ARCHIVE OR NOT EXISTS "${ARCHIVE}")
  message(FATAL_ERROR "ARCHIVE must name the module library (got '${ARCHIVE}')")
endif()

execute_process(COMMAND objdump -h "${ARCHIVE}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -h failed on ${ARCHIVE}:\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(member "${ARCHIVE}")
set(offenders "")
set(sections_seen 0)
set(globals_seen 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ \t]+):[ \t]+file format")
    set(member "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]*[0-9]+[ \t]+([^ \t]+)[ \t]+([0-9a-fA-F]+)[ \t]")
    set(name "${CMAKE_MATCH_1}")
    set(size "${CMAKE_MATCH_2}")
    math(EXPR sections_seen "${sections_seen} + 1")
    if(name STREQUAL "rvp_globals")
      math(EXPR globals_seen "${globals_seen} + 1")
    endif()
    set(writable FALSE)
    if(name STREQUAL ".data" OR name MATCHES "^\\.bss")
      set(writable TRUE)
    elseif(name MATCHES "^\\.data\\." AND NOT name MATCHES "^\\.data\\.rel\\.ro")
      set(writable TRUE)
    endif()
    if(writable AND NOT size MATCHES "^0+$")
      string(APPEND offenders "  ${member}: ${name} (0x${size} bytes)\n")
    endif()
  endif()
endforeach()

if(sections_seen EQUAL 0)
  message(FATAL_ERROR "objdump -h listed no sections for ${ARCHIVE}")
endif()
if(globals_seen EQUAL 0)
  message(FATAL_ERROR "no section rvp_globals in ${ARCHIVE}: MODULE_GLOBAL is not in effect")
endif()
if(NOT offenders STREQUAL "")
  message(FATAL_ERROR
          "module state outside rvp_globals (define it with MODULE_GLOBAL in ModuleGlobals.cpp):\n"
          "${offenders}")
endif()
message(STATUS "all writable module globals are in rvp_globals (${sections_seen} sections checked)")
