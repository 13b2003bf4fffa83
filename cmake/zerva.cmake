# zerva_component(NAME DEPS...): the library target of one component folder.
# Sources are every .cpp in the folder (and below it), so adding a file needs no edit here.
function(zerva_component name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# zerva_test(COMPONENT DEPS... [FIXTURES name...]): one GoogleTest executable per
# component from tests/<component>/*.cpp, each case registered with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)
function(zerva_test component)
  cmake_parse_arguments(ZT "" "" "FIXTURES;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${component}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${component})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ZT_DEPS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZERVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZERVA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZERVA_EXE="$<TARGET_FILE:zerva>")
  set(props "")
  if(ZT_FIXTURES)
    set(props PROPERTIES FIXTURES_REQUIRED "${ZT_FIXTURES}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${component}." ${props})
endfunction()
