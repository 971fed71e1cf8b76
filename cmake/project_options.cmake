# Warnings and floating-point rules for project code only, through an INTERFACE target.
add_library(tarnix_options INTERFACE)
target_compile_options(tarnix_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  # Kernels follow fixed accumulation orders bit for bit: no fused multiply-adds.
  -ffp-contract=off -fno-fast-math)
target_include_directories(tarnix_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnix_options INTERFACE Threads::Threads)

if(TARNIX_SANITIZE)
  target_compile_options(tarnix_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g)
  target_link_options(tarnix_options INTERFACE -fsanitize=address,undefined)
endif()

# One static library per source tree; sources are every .cpp below <dir>/src.
function(tarnix_add_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC tarnix_options ${ARGN})
endfunction()

# One test executable per library from <dir>/tests/*_test.cpp.
function(tarnix_add_tests dir lib)
  file(GLOB test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/tests/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  string(REPLACE "-" "_" exe "${dir}_tests")
  add_executable(${exe} ${test_sources})
  target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60)
endfunction()
