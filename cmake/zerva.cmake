# The precompiled header every component and program shares: the standard headers most
# files use and the Asio pieces behind coroutines and timers. It is compiled once, for
# `core`, and the other targets reuse it (their flags agree: the build's options and
# definitions are global). Beast, SSL, sockets and Boost.JSON stay out: the few files
# that use them include them, and a larger header costs every file that loads it. The
# tests have one of their own that adds GoogleTest.
set(ZERVA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>)
# With <string> precompiled, g++ 12 in C++20 mode and later reports false out-of-bounds
# copies in std::string's move constructor behind `std::string(n, c) + "..."` (the
# same code compiled from the textual headers is not reported), so the three middle-end
# checks that misfire are off where the shared header is used.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# zerva_use_pch(TARGET [FROM DONOR]): TARGET compiles with the shared precompiled header
# (`core`'s, or DONOR's).
function(zerva_use_pch target)
  cmake_parse_arguments(UP "" "FROM" "" ${ARGN})
  if(NOT UP_FROM)
    set(UP_FROM core)
  endif()
  if(target STREQUAL UP_FROM)
    message(FATAL_ERROR "zerva_use_pch: ${target} makes the header, it does not reuse it")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${UP_FROM})
endfunction()

# The sanitized build exists to run the tests, and compiling is most of its cost: there a
# component's files compile a batch at a time (a unity build), so the Beast, Asio and
# library templates its files share are parsed and instantiated once a batch instead of
# once a file. The plain build, which is the one shipped and measured, keeps one file a
# unit. Files that cannot share a unit (their own build settings, or helpers named as a
# neighbour's of another meaning) carry SKIP_UNITY_BUILD_INCLUSION.
if(ZERVA_SANITIZE)
  set(zerva_unity_default 8)
else()
  set(zerva_unity_default 0)
endif()
set(ZERVA_UNITY_BATCH ${zerva_unity_default} CACHE STRING
  "Product files compiled together in one unit (0: each alone)")
# zerva_unity(TARGET [BATCH N]): TARGET compiles N files a unit (ZERVA_UNITY_BATCH unless
# given; 0 leaves it one file a unit).
function(zerva_unity target)
  cmake_parse_arguments(ZU "" "BATCH" "" ${ARGN})
  if(NOT DEFINED ZU_BATCH)
    set(ZU_BATCH ${ZERVA_UNITY_BATCH})
  endif()
  if(ZU_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZU_BATCH})
    # Each file is included into its batch, so g++ takes it for a header and reports a
    # coroutine's frame holding a type of the file's anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# zerva_component(NAME [DEPS COMPONENT...] [LIBS LIBRARY...] [EXCLUDE FILE...]): the library
# target of one component folder, and the one declaration of what it depends on: DEPS are
# the components its files include (scripts/check-layering holds the includes to them and
# refuses a dependency no file uses), LIBS the libraries from outside. A component is
# declared after the components it depends on, so the graph has no cycles.
# Sources are every .cpp in the folder and below it, but for sub-folders that are
# components of their own and the EXCLUDEd files, so adding a file needs no edit here.
function(zerva_component name)
  cmake_parse_arguments(ZC "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  if(ZC_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zerva_component(${name}): ${ZC_UNPARSED_ARGUMENTS}: name each one under DEPS or LIBS")
  endif()
  get_property(declared GLOBAL PROPERTY ZERVA_COMPONENTS)
  foreach(dep ${ZC_DEPS})
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "zerva_component(${name}): ${dep} is not a component declared before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZERVA_COMPONENTS ${name})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(file ${nested})
    get_filename_component(folder ${file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${folder}/")
  endforeach()
  foreach(file ${ZC_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ZC_DEPS} ${ZC_LIBS})
  if(name STREQUAL core)
    target_precompile_headers(core PRIVATE ${ZERVA_PCH_HEADERS})
  else()
    zerva_use_pch(${name})
  endif()
  zerva_unity(${name})
endfunction()
