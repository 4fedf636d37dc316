# SPDX-License-Identifier: MIT
# Runs before edidtrim is linked, with the C driver and so without the C++
# runtime. Lists, object by object, what each takes from that runtime (a
# symbol that libstdc++ exports, or its unwinder) and every static object with
# a constructor or destructor, and stops the build when any object has any: a
# plain link would then fail too, but in the linker's words, one reference at
# a time.
#
# Usage: cmake -P runtime-check.cmake -- NM nm RUNTIME libstdc++.so.6 OBJECTS object...
cmake_minimum_required(VERSION 3.20)

set(args)
set(after_dashes OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(after_dashes ON)
  endif()
endforeach()
cmake_parse_arguments(CHECK "" "NM;RUNTIME" "OBJECTS" ${args})

execute_process(
  COMMAND "${CHECK_NM}" -D --defined-only --format=just-symbols "${CHECK_RUNTIME}"
  OUTPUT_VARIABLE runtime RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "edidtrim: cannot list the symbols of ${CHECK_RUNTIME}")
endif()
string(REGEX REPLACE "@[^\n]*" "" runtime "\n${runtime}") # no symbol versions

# The table of an object's symbols, one "kind name" per list element.
function(symbol_table object demangle out)
  execute_process(COMMAND "${CHECK_NM}" --no-sort ${demangle} "${object}"
                  OUTPUT_VARIABLE table RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "edidtrim: nm cannot read ${object}")
  endif()
  string(REGEX REPLACE "\n$" "" table "${table}")
  string(REPLACE ";" "\\;" table "${table}")
  string(REPLACE "\n" ";" table "${table}")
  list(TRANSFORM table REPLACE "^[0-9a-f ]* ([A-Za-z]) " "\\1 ")
  set(${out} "${table}" PARENT_SCOPE)
endfunction()

# What the object takes from the runtime, one indented line each.
function(runtime_uses object out)
  symbol_table("${object}" "" symbols)
  symbol_table("${object}" "--demangle" readable) # the same symbols, in the same order
  set(found "")
  foreach(symbol readable_symbol IN ZIP_LISTS symbols readable)
    string(SUBSTRING "${symbol}" 0 1 kind)
    string(SUBSTRING "${symbol}" 2 -1 name)
    string(SUBSTRING "${readable_symbol}" 2 -1 readable_name)
    if(kind STREQUAL "U")
      string(FIND "${runtime}" "\n${name}\n" at)
      if(at GREATER -1 OR name MATCHES "^_Unwind_")
        string(APPEND found "    ${readable_name}\n")
      elseif(name STREQUAL "__cxa_atexit")
        string(APPEND found "    a static object with a destructor (__cxa_atexit)\n")
      endif()
    elseif(name MATCHES "^_GLOBAL__sub_I_")
      string(APPEND found "    a static object with a constructor (${name})\n")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(refused "")
foreach(object IN LISTS CHECK_OBJECTS)
  runtime_uses("${object}" uses)
  if(NOT uses STREQUAL "")
    string(APPEND refused "  ${object}\n${uses}")
  endif()
endforeach()

if(NOT refused STREQUAL "")
  # As NOTICE, which prints the lines as they are.
  message(NOTICE
    "edidtrim links with the C driver, without the C++ runtime, but these objects use it:\n"
    "${refused}"
    "Only libstdc++ or its unwinder defines these: operator new and delete, the out-of-line\n"
    "parts of std::string, std::vector and iostreams, exceptions, RTTI and guarded statics\n"
    "need them. Static objects with a constructor or destructor are refused as well. Use the\n"
    "C library (malloc, snprintf) and the header-only parts (std::span, std::array,\n"
    "std::string_view, std::unique_ptr with a deleter) instead; `nm -C -u OBJECT` lists\n"
    "everything an object needs.")
  message(FATAL_ERROR "edidtrim: not linked, for the uses of the C++ runtime above")
endif()
