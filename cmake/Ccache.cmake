# Use ccache when it is installed. CI builds a fresh clone in another folder,
# so paths are made relative to the checkout and the working directory is kept
# out of the hash; otherwise a second clone would never hit the cache.
find_program(KS_CCACHE ccache)
if(KS_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  get_filename_component(_ks_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${_ks_top};CCACHE_NOHASHDIR=1;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${KS_CCACHE}"
      CACHE STRING "Compiler launcher")
endif()
