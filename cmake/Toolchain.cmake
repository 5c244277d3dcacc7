# Warnings, sanitizers and linker choice for every target of the project.

add_compile_options(-Wall -Wextra -Wno-unused-parameter -pipe)

# __FILE__ (every test assertion and log line carries it) names sources
# relative to the checkout, so a clone in another folder preprocesses to the
# same text and hits the compiler cache.
get_filename_component(_ks_checkout "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_compile_options(-fmacro-prefix-map=${_ks_checkout}/=)

if(KS_SANITIZE)
  # Unoptimised: with both sanitizers, -O1 takes about 1.7 times as long to
  # compile as -O0, while the tests spend their time in system libraries,
  # sockets and waits rather than in our own code. -g1 keeps the line tables
  # the sanitizer reports need.
  set(_ks_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_ks_san} -O0 -g1)
  add_link_options(${_ks_san})
endif()

if(KS_BUILD_FUZZERS)
  # Every library gets coverage hooks, or the fuzzer would only see its own
  # entry point; the fuzz targets add the libFuzzer runtime when they link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# lld links the large test executables about twice as fast as gold, and gold
# several times faster than bfd; use the best one installed.
include(CheckCXXSourceCompiles)
foreach(_ks_linker lld gold)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=${_ks_linker})
  check_cxx_source_compiles("int main() { return 0; }" KS_HAVE_LD_${_ks_linker})
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(KS_HAVE_LD_${_ks_linker})
    add_link_options(-fuse-ld=${_ks_linker})
    break()
  endif()
endforeach()
