# Targets of the program.
#
# A back-end module (src/dicom_engine/<name>/CMakeLists.txt) is one call:
#   qv_module(<name> DEPS qv_core qv_imaging qv_sessions ... [ROUTES_DEPS ...])
# It makes two libraries, three when the folder has an answers.cpp:
#   qv_<name>         every .cpp of the folder but routes.cpp and answers.cpp: the algorithms, with
#                     no HTTP and no JSON (qv_http is refused in DEPS); ITK only through qv_imaging's
#                     facade;
#   qv_<name>_answers answers.cpp alone, when the folder has one, linked to qv_<name>: the JSON of the
#                     module's records that other modules' routes give in their answers too, so that
#                     routes targets link libraries and never one another;
#   qv_<name>_routes  routes.cpp alone, linked to qv_<name> (and its answers), qv_http and ROUTES_DEPS:
#                     request records, the route table and the JSON of the answers.
# The module header declares its route table with a forward declaration, so it includes no HTTP:
#   namespace qv::http { class Router; }
#   namespace qv::<name> { http::Router router(); }
# src/main links every qv_<name>_routes (or qv_<name> for a module still in one library) and
# app.cpp adds router() in the assembly order. Tests of the algorithms link qv_<name>; route tests
# link qv_<name>_routes.

# The .cpp files of the calling folder for this platform (files ending in _win32.cpp / _posix.cpp
# are picked by platform), less those matching `exclude`; a stand-in empty file for a folder whose
# sources have not arrived yet, so that it still forms a target.
function(qv_folder_sources out name exclude)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "${exclude}")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "(posix)\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "(win32)\\.cpp$")
  endif()
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# A static library of `sources` that sees src/, links `deps` publicly and `private_deps` for its own
# units only (ITK, whose headers no caller may see).
function(qv_static name sources deps private_deps)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${deps})
  if(private_deps)
    target_link_libraries(${name} PRIVATE ${private_deps})
  endif()
endfunction()

# qv_library(NAME [DEPS ...] [PRIVATE_DEPS ...]): a static library of every .cpp in the calling folder.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  qv_folder_sources(sources ${name} "/program\\.cpp$")
  qv_static(${name} "${sources}" "${ARG_DEPS}" "${ARG_PRIVATE_DEPS}")
endfunction()

# The compile settings every test unit shares, so that the precompiled headers below fit each of them.
# Test units are optimised for debugging: most of their compile went to optimising the inline code of
# GoogleTest, JSON and httplib, while the work they check runs in the program's libraries, which
# keep the build type's optimisation and its full debug information. Test units carry line tables
# only (QV_TEST_DEBUG_INFO): a backtrace or a profile still names each function, file and line, and
# the types and variables, which a quarter of a test unit's compile went to, are one setting away
# for whoever steps through a test.
set(QV_TEST_DEBUG_INFO -g1 CACHE STRING "Debug information of test and benchmark units (-g for variables too)")
function(qv_test_settings name)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Og ${QV_TEST_DEBUG_INFO})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# The headers nearly every test and benchmark unit reads.
set(QV_COMMON_HEADERS <nlohmann/json.hpp> <algorithm> <chrono> <cstdint> <filesystem> <fstream> <functional>
    <map> <memory> <optional> <set> <sstream> <string> <thread> <vector>)

# Parsing GoogleTest and the JSON library (and httplib, for tests that serve) took about a third of
# every test unit's compile. They are compiled once, each set in a program of its own that test
# targets borrow the precompiled headers from: the headers' text is the same for every target, and
# the compiler falls back to reading them (with a warning) should a target's flags ever differ.
function(qv_test_headers owner)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  file(WRITE ${CMAKE_BINARY_DIR}/${owner}.cpp "int main() { return 0; }\n")
  add_executable(${owner} ${CMAKE_BINARY_DIR}/${owner}.cpp)
  qv_test_settings(${owner})
  target_link_libraries(${owner} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_precompile_headers(${owner} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${QV_COMMON_HEADERS} ${ARG_HEADERS})
endfunction()

# Test targets that link the HTTP layer (directly, through a routes library or the application)
# compile with httplib's own definitions, and so borrow the set that holds httplib.
function(qv_test_header_set out libs)
  set(${out} qv_test_headers PARENT_SCOPE)
  foreach(lib ${libs})
    if(lib MATCHES "^(httplib::httplib|qv_http|qv_main|qv_.*_routes)$")
      set(${out} qv_test_headers_http PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# qv_test(NAME LIBS ... [LABELS ...] [SOURCES ...]): one GoogleTest executable of the calling folder's
# *_test.cpp files (or the SOURCES given), each test registered with CTest.
function(qv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${name} ${sources})
  qv_test_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_test_header_set(headers "${ARG_LIBS}")
  target_precompile_headers(${name} REUSE_FROM ${headers})
  # One unit a target: the test files of a target instantiate and emit the same GoogleTest, JSON
  # and httplib code, which a unit of its own each compiled again (the test units took about half
  # as long in total this way). Names at file scope must then differ between the files of a target.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  # The escaped separator keeps both variables in the one ENVIRONMENT value.
  set(props ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(qv_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;ROUTES_DEPS" ${ARGN})
  if("qv_http" IN_LIST ARG_DEPS)
    message(FATAL_ERROR "qv_module(${name}): qv_http is linked to the routes target only")
  endif()
  foreach(dep ${ARG_ROUTES_DEPS})
    if(dep MATCHES "^qv_.*_routes$")
      message(FATAL_ERROR "qv_module(${name}): ${dep} is a routes target; link the module's answers library instead")
    endif()
  endforeach()
  set(lib qv_${name})
  qv_folder_sources(sources ${lib} "/(routes|answers)\\.cpp$")
  qv_static(${lib} "${sources}" "${ARG_DEPS}" "${ARG_PRIVATE_DEPS}")
  set(routes_deps ${lib})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/answers.cpp)
    qv_static(${lib}_answers ${CMAKE_CURRENT_SOURCE_DIR}/answers.cpp "${lib}" "")
    list(APPEND routes_deps ${lib}_answers)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/routes.cpp)
    qv_static(${lib}_routes ${CMAKE_CURRENT_SOURCE_DIR}/routes.cpp "${routes_deps};qv_http;${ARG_ROUTES_DEPS}" "")
  endif()
endfunction()
