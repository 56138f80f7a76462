# The kinds of target that the project is made of. Each takes every source file in and below the
# folder that declares it, so adding a file needs no change to the build.

# Includes are written from the project's root; generated headers mirror that layout.
set(TOVI_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
include_directories(SYSTEM ${TOVI_GENERATED_DIR})

# tovi_add_layer(NAME [SOURCES extra...] [USES targets...])
#
# One layer of the library: the static library tovi_NAME, which also goes into libtovi.so.
function(tovi_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cc)
  add_library(tovi_${name} STATIC ${sources} ${arg_SOURCES})
  target_link_libraries(tovi_${name} PUBLIC ${arg_USES})
  set_property(GLOBAL APPEND PROPERTY TOVI_LAYERS tovi_${name})
endfunction()

# libtovi.so: all of every layer, showing only the symbols that exports.map names.
function(tovi_add_shared_library)
  get_property(layers GLOBAL PROPERTY TOVI_LAYERS)
  list(TRANSFORM layers REPLACE ".+" "$<TARGET_OBJECTS:\\0>" OUTPUT_VARIABLE objects)
  set(exports ${PROJECT_SOURCE_DIR}/cmake/exports.map)

  add_library(tovi SHARED ${objects})
  # The cipher library goes in from its archive, hidden like the rest, with its calls of signal()
  # wrapped: as it is initialised it would otherwise change the host's SIGILL handler
  # (fs/jni/load.cc). Linked as needed, the library no longer needs the shared one that the
  # layers name.
  target_link_libraries(tovi PRIVATE ${CryptoPP_ARCHIVE} ${layers})
  # The library's threads never end, so its code must stay mapped after a dlclose.
  target_link_options(tovi PRIVATE LINKER:--version-script=${exports} LINKER:-z,nodelete
                                   LINKER:--no-undefined LINKER:--as-needed LINKER:--wrap=signal)
  set_target_properties(tovi PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${exports}
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# A test's time limit is there to catch a hang, never to judge a slow run. Beside one and a half
# busy threads to each core, the tests that start servers and virtual machines run up to forty
# times slower than on a quiet machine, so a plain build allows two minutes: forty times the three
# seconds that the slower tests take there. The sanitizers make tests two to four times slower, and
# their builds allow three times as long, which leaves the slowest, ThreadSanitizer's bulk loads of
# five seconds, seventy times that.
set(TOVI_TEST_TIME_SCALE 1)
if(TOVI_SANITIZER)
  set(TOVI_TEST_TIME_SCALE 3)
endif()

# tovi_test_timeout(VARIABLE SECONDS)
#
# Sets VARIABLE to the time limit of a test that a plain build allows SECONDS.
function(tovi_test_timeout variable seconds)
  math(EXPR limit "${seconds} * ${TOVI_TEST_TIME_SCALE}")
  set(${variable} ${limit} PARENT_SCOPE)
endfunction()

# tovi_add_tests(NAME [USES targets...] [RUNS programs...])
#
# The test program NAME_test, made of the folder's *.cc. CTest runs each of its tests in a process
# of its own and under a deadline, two minutes in a plain build: much of the library starts only
# once, and a hard mount retries for ever. RUNS names the programs that the tests start.
function(tovi_add_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;RUNS")
  tovi_test_timeout(limit 120)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cc)
  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE ${arg_USES} GTest::gmock GTest::gtest_main)
  if(arg_RUNS)
    add_dependencies(${name}_test ${arg_RUNS})
  endif()
  # Tests spend their time waiting for servers, so optimising them would only slow the build.
  target_compile_options(${name}_test PRIVATE -O0)
  gtest_discover_tests(${name}_test TEST_PREFIX ${name}. NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${limit})
endfunction()
