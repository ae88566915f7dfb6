# Fails when code outside a module includes one of the module's inner headers or calls one of its
# inner names (`module::_name`). What a module offers the others is in its one header,
# dicom_engine/<module>/<module>.h, and on the routes side in routes.h (its route tables) and
# answers.h (the JSON of its records); any other header of the folder, and any name beginning with
# "_", is for the module's own units and its own tests. It also fails when a module's header,
# other than the routes side's, includes an HTTP, ITK or JSON header: those are for routes.cpp and
# the .cpp units alone.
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
  # Names beginning with "_" are a module's own, whichever header declares them.
  file(READ ${ROOT}/${unit} text)
  string(REGEX MATCHALL "[a-z_0-9]+::_[a-z_0-9]+" names "${text}")
  foreach(name ${names})
    string(REGEX REPLACE "::.*" "" module ${name})
    if(NOT module STREQUAL owner AND IS_DIRECTORY ${ROOT}/src/dicom_engine/${module})
      list(APPEND reaches "${unit}: ${name}")
    endif()
  endforeach()
endforeach()
if(reaches)
  list(JOIN reaches "\n  " text)
  message(FATAL_ERROR "Inner headers or names of a module reached from outside it:\n  ${text}")
endif()

file(GLOB headers RELATIVE ${ROOT} ${ROOT}/src/dicom_engine/*/*.h)
list(FILTER headers EXCLUDE REGEX "/(routes|answers)\\.h$")
set(carried "")
foreach(header ${headers})
  file(STRINGS ${ROOT}/${header} includes
       REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](http/|httplib\\.h|itk|nlohmann/|core/json\\.h)")
  foreach(line ${includes})
    string(STRIP "${line}" line)
    list(APPEND carried "${header}: ${line}")
  endforeach()
endforeach()
if(carried)
  list(JOIN carried "\n  " text)
  message(FATAL_ERROR "HTTP, ITK or JSON headers included in a module's header:\n  ${text}")
endif()
message(STATUS "Every module is reached through its public headers only, and its headers carry no HTTP, ITK or JSON")
