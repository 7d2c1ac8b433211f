# Shared build rules: warnings, floating-point discipline and sanitizers for every target.
add_library(lq_options INTERFACE)
target_compile_options(lq_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -ffp-contract=off -fno-fast-math)
target_include_directories(lq_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(lq_options INTERFACE Threads::Threads)
if(LQ_TSAN)
  target_compile_options(lq_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(lq_options INTERFACE -fsanitize=thread)
endif()
if(LQ_SANITIZE)
  target_compile_options(lq_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(lq_options INTERFACE -fsanitize=address,undefined)
endif()

# lq_subsystem(<name> [DEPS targets...])
# One static library per subsystem folder: every .cpp below the calling folder,
# except those under folders that declare their own library (listed in EXCLUDE_DIRS).
function(lq_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE_DIRS;EXCLUDE_REGEX" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  foreach(rx IN LISTS ARG_EXCLUDE_REGEX)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC lq_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE lq_options ${ARG_DEPS})
  endif()
endfunction()

# lq_test(<subsystem folder under tests/> DEPS targets... [PROPERTIES ctest properties...])
# One test program per folder under tests/, run by ctest test by test.
function(lq_test folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe test_${folder})
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE lq_options lq_test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARG_DEPS})
  target_compile_definitions(${exe} PRIVATE
    LQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LQ_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp" ${ARG_PROPERTIES})
endfunction()
