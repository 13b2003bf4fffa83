# The compiler cache, when it is installed. Its settings are the build's own, not the
# user's environment's, so that a fresh clone in another folder hits what an earlier
# clone stored:
#   - paths under the source root (the build folder sits inside it) are hashed relative
#     to the build folder;
#   - the working folder, which debug information names, is not hashed;
#   - precompiled headers are cacheable: ccache cannot see the dates and #defines a .gch
#     holds, so it is told not to look (pch_defines, time_macros), and it hashes the .gch
#     itself, which it only finds when GCC names it in the preprocessed text
#     (-fpch-preprocess); headers made just before the compilation (the .gch, generated
#     sources) would otherwise keep the direct mode from storing a result.
# This ccache (4.7) takes no settings on its command line, hence the environment wrapper.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(zerva_ccache ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
    CCACHE_NOHASHDIR=true
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${zerva_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${zerva_ccache})
  add_compile_options(-fpch-preprocess)
endif()
