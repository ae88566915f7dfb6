# ONNX Runtime as one imported target, onnxruntime::onnxruntime, from the folder scripts/onnxruntime
# fills (QV_ONNXRUNTIME_DIR, default .deps/onnxruntime in the source tree): the C/C++ API headers and
# the runtime library of the platform being built (the package's win32 folder for Windows, where
# DirectML.dll lies beside onnxruntime.dll).
set(QV_ONNXRUNTIME_DIR "${PROJECT_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "Folder made by scripts/onnxruntime")
if(DEFINED ENV{QV_ONNXRUNTIME_DIR})
  set(QV_ONNXRUNTIME_DIR "$ENV{QV_ONNXRUNTIME_DIR}")
endif()

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
          PATHS "${QV_ONNXRUNTIME_DIR}/hdr/usr/include/onnxruntime" "${QV_ONNXRUNTIME_DIR}/include"
          NO_DEFAULT_PATH)
if(WIN32)
  set(onnxruntime_binaries "${QV_ONNXRUNTIME_DIR}/package/bin/napi-v6/win32/x64")
  find_file(ONNXRUNTIME_LIBRARY onnxruntime.dll PATHS "${onnxruntime_binaries}" NO_DEFAULT_PATH)
else()
  set(onnxruntime_binaries "${QV_ONNXRUNTIME_DIR}/package/bin/napi-v6/linux/x64")
  find_file(ONNXRUNTIME_LIBRARY libonnxruntime.so.1 PATHS "${onnxruntime_binaries}" NO_DEFAULT_PATH)
endif()
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found in ${QV_ONNXRUNTIME_DIR}: run scripts/setup (or scripts/onnxruntime)")
endif()

add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
if(WIN32)
  # MinGW links against the DLL itself; the package carries no import library.
  set_target_properties(onnxruntime::onnxruntime PROPERTIES IMPORTED_IMPLIB "${ONNXRUNTIME_LIBRARY}")
else()
  set_target_properties(onnxruntime::onnxruntime PROPERTIES IMPORTED_SONAME libonnxruntime.so.1)
endif()
