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

# zerva_component(NAME DEPS...): the library target of one component folder.
# Sources are every .cpp in the folder (and below it), so adding a file needs no edit here.
function(zerva_component name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
  if(name STREQUAL core)
    target_precompile_headers(core PRIVATE ${ZERVA_PCH_HEADERS})
  else()
    zerva_use_pch(${name})
  endif()
endfunction()
