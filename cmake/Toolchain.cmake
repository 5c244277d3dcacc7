# Warnings, sanitizers and linker choice for every target of the project.

add_compile_options(-Wall -Wextra -Wno-unused-parameter -pipe)

if(KS_SANITIZE)
  # -O1 keeps sanitizer builds fast to compile while still catching what -O0 would.
  set(_ks_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_ks_san} -O1 -g1)
  add_link_options(${_ks_san})
endif()

if(KS_BUILD_FUZZERS)
  # Every library gets coverage hooks, or the fuzzer would only see its own
  # entry point; the fuzz targets add the libFuzzer runtime when they link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# gold and lld link much faster than bfd; use what is there.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=gold)
check_cxx_source_compiles("int main() { return 0; }" KS_HAVE_GOLD)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(KS_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()
