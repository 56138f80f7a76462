# How every target is compiled.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 99)
set(CMAKE_C_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# The layers are static libraries that end up inside the shared one.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

add_compile_options(-Wall -Wextra)
if(TOVI_WERROR)
  add_compile_options(-Werror)
endif()

if(TOVI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVI_FUZZ needs clang, for libFuzzer")
  endif()
  # Coverage for libFuzzer in every object; only the fuzz targets link its main.
  set(sanitizer_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
elseif(TOVI_SANITIZER STREQUAL "address")
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TOVI_SANITIZER STREQUAL "thread")
  set(sanitizer_flags -fsanitize=thread)
elseif(TOVI_SANITIZER)
  message(FATAL_ERROR "TOVI_SANITIZER must be address or thread, not ${TOVI_SANITIZER}")
endif()

# Line tables give readable stack traces at a fraction of the cost of full debug information;
# CMAKE_BUILD_TYPE=Debug has the rest.
if(TOVI_SANITIZER OR TOVI_FUZZ)
  add_compile_options(-Og -g1 -fno-omit-frame-pointer ${sanitizer_flags})
  add_link_options(${sanitizer_flags})
elseif(NOT CMAKE_BUILD_TYPE)
  # GCC 12 sees overlapping copies in plain std::string concatenation when it optimises.
  add_compile_options(-O2 -g1 $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endif()

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()
