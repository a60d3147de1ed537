# Arrow C++ comes from the pinned pyarrow wheel: its bundled headers and
# versioned shared libraries (the wheel ships no unversioned symlinks).
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module
             OPTIONAL_COMPONENTS Development.SABIModule)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import pyarrow; print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0]); print(pyarrow.__version__)"
  OUTPUT_VARIABLE _pa_out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _pa_rc)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable from ${Python_EXECUTABLE}; run scripts/setup.sh")
endif()
string(REPLACE "\n" ";" _pa_out "${_pa_out}")
list(GET _pa_out 0 PYARROW_INCLUDE_DIR)
list(GET _pa_out 1 PYARROW_LIB_DIR)
list(GET _pa_out 2 PYARROW_VERSION)
message(STATUS "pyarrow ${PYARROW_VERSION} at ${PYARROW_LIB_DIR}")

function(_tavro_import_arrow target stem)
  file(GLOB _lib "${PYARROW_LIB_DIR}/lib${stem}.so.[0-9]*")
  list(FILTER _lib EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]")
  list(LENGTH _lib _n)
  if(NOT _n EQUAL 1)
    message(FATAL_ERROR "expected one lib${stem}.so.N in ${PYARROW_LIB_DIR}, found: ${_lib}")
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${_lib}"
                        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}"
                        INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endfunction()
_tavro_import_arrow(Arrow::arrow arrow)
_tavro_import_arrow(Arrow::compute arrow_compute)
set_property(TARGET Arrow::compute APPEND PROPERTY INTERFACE_LINK_LIBRARIES Arrow::arrow)

find_package(PkgConfig REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio decides between aligned_alloc/free and operator new/delete for its
# recycled coroutine frames by looking at a libstdc++ macro, which is only
# defined once a standard header was included: a file that includes Asio
# first would free with operator delete what another allocated with
# aligned_alloc. State the choice for every file.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
# Asio 1.22 looks for clang's pre-standard coroutine macro; clang 16 has the
# standard <coroutine>, so say so.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
target_link_libraries(asio INTERFACE Threads::Threads)

# libpcap is linked statically into the helper; libpcap.a needs dbus.
find_library(PCAP_STATIC libpcap.a REQUIRED)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
add_library(pcap_static INTERFACE)
target_link_libraries(pcap_static INTERFACE ${PCAP_STATIC} PkgConfig::DBUS)

if(TAVRO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAVRO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
