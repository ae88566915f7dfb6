# Every dependency is found by find_package or pkg-config, so the same build runs with vcpkg on Windows.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
# Python's text rules (lower-casing, letters and digits of every script) come from ICU's tables.
find_package(ICU REQUIRED COMPONENTS uc)
# pkg-config first: some libzip packages ship a CMake config that names tools they do not install.
pkg_check_modules(LIBZIP QUIET IMPORTED_TARGET libzip)
if(LIBZIP_FOUND)
  add_library(libzip::zip ALIAS PkgConfig::LIBZIP)
else()
  find_package(libzip REQUIRED)
endif()
find_package(httplib QUIET)
if(NOT TARGET httplib::httplib)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)
endif()

# All of ITK, so that every image IO is registered: a file any ITK reader opens is a file we open.
# ITK's use-file puts its folders and the factory registration on every unit of the directory; here
# it writes the registration headers and then hands its folders and definition to qv_itk alone, so
# that a unit which does not link qv_itk cannot include ITK at all.
find_package(ITK 5.2 REQUIRED)
get_directory_property(qv_saved_includes INCLUDE_DIRECTORIES)
get_directory_property(qv_saved_definitions COMPILE_DEFINITIONS)
include(${ITK_USE_FILE})
set_directory_properties(PROPERTIES INCLUDE_DIRECTORIES "${qv_saved_includes}"
                                    COMPILE_DEFINITIONS "${qv_saved_definitions}")
add_library(qv_itk INTERFACE)
target_link_libraries(qv_itk INTERFACE ${ITK_LIBRARIES})
target_include_directories(qv_itk SYSTEM INTERFACE ${ITK_INCLUDE_DIRS})
if(NOT ITK_NO_IO_FACTORY_REGISTER_MANAGER)
  target_include_directories(qv_itk SYSTEM INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/ITKFactoryRegistration)
  target_compile_definitions(qv_itk INTERFACE ITK_IO_FACTORY_REGISTER_MANAGER)
endif()

# Where scripts/check-windows finds the headers of the dependencies for the MinGW compiler: only
# these folders (or files) are handed on, never the system's whole header folder.
find_path(QV_ITK_HEADERS itkConfigure.h HINTS ${ITK_INCLUDE_DIRS} NO_DEFAULT_PATH)
find_path(QV_GDCM_HEADERS gdcmReader.h HINTS ${ITK_INCLUDE_DIRS} PATH_SUFFIXES gdcm-3.0)
get_target_property(qv_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_path(QV_JSON_HEADERS nlohmann/json.hpp HINTS ${qv_json_dirs})
find_path(QV_OPENSSL_HEADERS openssl/evp.h HINTS ${OPENSSL_INCLUDE_DIR})
find_path(QV_OPENSSL_CONFIG_HEADERS openssl/configuration.h HINTS ${OPENSSL_INCLUDE_DIR})
find_path(QV_HTTPLIB_HEADERS httplib.h)
find_path(QV_EIGEN_HEADERS Eigen/Core HINTS ${EIGEN3_INCLUDE_DIRS})
find_path(QV_PNG_HEADERS png.h HINTS ${PNG_INCLUDE_DIRS})
find_path(QV_PNG_CONFIG_HEADERS pnglibconf.h HINTS ${PNG_INCLUDE_DIRS})
find_path(QV_ZIP_HEADERS zip.h HINTS ${LIBZIP_INCLUDE_DIRS})
find_path(QV_ZIP_CONFIG_HEADERS zipconf.h HINTS ${LIBZIP_INCLUDE_DIRS})
find_path(QV_ICU_HEADERS unicode/uchar.h HINTS ${ICU_INCLUDE_DIRS})
file(WRITE ${CMAKE_BINARY_DIR}/windows_headers.txt
     "itk=${QV_ITK_HEADERS}\ngdcm=${QV_GDCM_HEADERS}\njson=${QV_JSON_HEADERS}\nopenssl=${QV_OPENSSL_HEADERS}\n"
     "openssl_config=${QV_OPENSSL_CONFIG_HEADERS}\nhttplib=${QV_HTTPLIB_HEADERS}\neigen=${QV_EIGEN_HEADERS}\n"
     "png=${QV_PNG_HEADERS}\npng_config=${QV_PNG_CONFIG_HEADERS}\nzip=${QV_ZIP_HEADERS}\n"
     "zip_config=${QV_ZIP_CONFIG_HEADERS}\nicu=${QV_ICU_HEADERS}\n")

include(OnnxRuntime)

if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()
