# Fails when code outside a module includes one of the module's inner headers. What a module offers
# the others is in its one header, dicom_engine/<module>/<module>.h, and on the routes side in
# routes.h (its route tables) and answers.h (the JSON of its records); any other header of the
# folder is for the module's own units and its own tests.
#
# Run as: cmake -DROOT=<source folder> -P module_headers.cmake
# The fuzz harnesses are left out: each drives one module's inner parser directly.
file(GLOB_RECURSE units RELATIVE ${ROOT} ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp
     ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp)
list(FILTER units EXCLUDE REGEX "^tests/fuzz/")
set(reaches "")
foreach(unit ${units})
  # The module a unit belongs to: its folder under src/dicom_engine or tests/dicom_engine, or the
  # benchmark folder named after it.
  set(owner "")
  if(unit MATCHES "^(src|tests)/dicom_engine/([a-z_0-9]+)/")
    set(owner ${CMAKE_MATCH_2})
  elseif(unit MATCHES "^bench/([a-z_0-9]+)/")
    set(owner ${CMAKE_MATCH_1})
  endif()
  file(STRINGS ${ROOT}/${unit} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"dicom_engine/")
  foreach(line ${includes})
    if(NOT line MATCHES "\"dicom_engine/([a-z_0-9]+)/([a-z_0-9]+)\\.h\"")
      continue()
    endif()
    set(module ${CMAKE_MATCH_1})
    set(header ${CMAKE_MATCH_2})
    # Headers of the tests' own fixtures (tests/dicom_engine/...) are not the program's.
    if(NOT EXISTS ${ROOT}/src/dicom_engine/${module}/${header}.h)
      continue()
    endif()
    if(module STREQUAL owner OR header STREQUAL module OR header STREQUAL "routes" OR header STREQUAL "answers")
      continue()
    endif()
    list(APPEND reaches "${unit}: dicom_engine/${module}/${header}.h")
  endforeach()
endforeach()
if(reaches)
  list(JOIN reaches "\n  " text)
  message(FATAL_ERROR "Inner headers of a module included from outside it:\n  ${text}")
endif()
message(STATUS "Every module is reached through its public headers only")
