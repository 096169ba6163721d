# Every project target links tolvane_build_flags: warnings as errors and the
# optional sanitizers, without touching global compile flags.
add_library(tolvane_build_flags INTERFACE)
target_compile_options(tolvane_build_flags INTERFACE -Wall -Wextra -Werror)
if(TOLVANE_SANITIZE)
  string(REPLACE ";" "," _tolvane_san "${TOLVANE_SANITIZE}")
  # Instrumented code makes g++ 12 report maybe-uninitialized inside the
  # standard library (std::regex, std::function); the plain build keeps the check.
  target_compile_options(tolvane_build_flags INTERFACE -fsanitize=${_tolvane_san} -fno-omit-frame-pointer
                                                       -fno-sanitize-recover=all -Wno-maybe-uninitialized)
  target_link_options(tolvane_build_flags INTERFACE -fsanitize=${_tolvane_san})
endif()

# The hardening Debian builds its packages with, for the code the package
# ships (the relay and the libraries it is made of): stack protection, checked
# C library calls, relocations resolved at start and then read-only. Fortified
# calls need an optimised build; sanitizer builds have their own checks.
add_library(tolvane_hardening INTERFACE)
if(NOT TOLVANE_SANITIZE)
  target_compile_options(tolvane_hardening INTERFACE -fstack-protector-strong
                                                     $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(tolvane_hardening INTERFACE -Wl,-z,relro,-z,now)
endif()

# tolvane_add_test(NAME SOURCES... LIBS... LABELS label): one GoogleTest binary,
# registered with CTest test by test.
function(tolvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PREFIX" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main tolvane_build_flags)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()
