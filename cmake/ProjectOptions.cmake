# Warnings as errors for our own code only; third-party headers come in as SYSTEM.
add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Werror
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local -Wno-interference-size>)

# GCC12-WORKAROUND: g++ 12 crashes (internal compiler error) now and then
# while lowering coroutines, depending only on how its heap happens to be
# laid out: a change to an included header, or a longer source path, moved
# the crash from file to file. Its garbage collector frees something the coroutine
# pass still uses; with collection put off (the heap may grow to 8 GiB
# before the first one, far more than any of our files needs), every file
# compiles.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=100000>
                      $<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=8388608>)
endif()

# libstdc++ 12 gates <expected> on __cpp_concepts >= 202002L. Clang 16 has the
# language support (conditionally trivial special members) but still reports
# 201907L, so the fuzz build states it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

if(TAVRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Coverage instrumentation for every library the fuzz targets reach.
if(TAVRO_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Installed layout inside the Python package:
#   site-packages/tavro_packet/_native.*.so
#   site-packages/tavro_packet/bin/tavro-packet-helper
#   site-packages/pyarrow/libarrow.so.*
# so both find pyarrow's libraries through $ORIGIN without LD_LIBRARY_PATH.
set(TAVRO_NATIVE_INSTALL_RPATH "$ORIGIN/../pyarrow")
# The package's own helper never carries a capability (install-helper grants
# a root-owned copy whose search path it rewrites), so $ORIGIN is enough; an
# absolute path into a user's environment would be searched by a granted
# helper too.
set(TAVRO_HELPER_INSTALL_RPATH "$ORIGIN/../../pyarrow")

# A project library built from every .cpp in its folder, so new files need no
# CMake edits. A folder with headers only becomes an INTERFACE library.
function(tavro_add_library name)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_ex IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE} tavro_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
  endif()
endfunction()
