# VELLORY_SANITIZE: every target built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Undefined behaviour aborts the process (no recovery), so a report fails the test that saw it,
# and every executable carries the sanitizers' defaults (below) so that it behaves the same
# whether CTest, a test or a person starts it.
option(VELLORY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VELLORY_SANITIZE)
  set(vellory_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  # -O1 and line tables only: the sanitizers' reports keep their file:line stacks, and the
  # build takes about half the time of -O2 -g with the instrumentation.
  add_compile_options(${vellory_sanitize_flags} -O1 -g1)
  add_link_options(${vellory_sanitize_flags})
  add_library(vellory_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer-defaults.cpp)
  target_compile_definitions(vellory_sanitizer_defaults PRIVATE
    VELLORY_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
  # Every executable and shared library made after this point links the defaults.
  link_libraries(vellory_sanitizer_defaults)
endif()
