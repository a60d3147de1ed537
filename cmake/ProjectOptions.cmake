# Warnings as errors for our own code only; third-party headers come in as SYSTEM.
add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Werror
  $<$<CXX_COMPILER_ID:GNU>:-Wno-interference-size>)

if(TAVRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Installed layout inside the Python package:
#   site-packages/tavro_packet/_native.*.so
#   site-packages/tavro_packet/bin/tavro-packet-helper
#   site-packages/pyarrow/libarrow.so.*
# so both find pyarrow's libraries through $ORIGIN without LD_LIBRARY_PATH.
set(TAVRO_NATIVE_INSTALL_RPATH "$ORIGIN/../pyarrow")
set(TAVRO_HELPER_INSTALL_RPATH "$ORIGIN/../../pyarrow")
