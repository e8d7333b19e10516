# `cmake --build <dir> --target bench-rbl`: the blacklist check of one message (3 public relays,
# the 9 default zones) against bench/dnsdelay.py delaying every answer by 50 ms, made with all
# queries at once and strictly one after the other; then 200 messages all in flight at once
# beside the same messages one after another. Prints the times and the ratios.
add_executable(rblbench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/rbl/rblbench.cpp)
target_link_libraries(rblbench PRIVATE vellory_core)
add_custom_target(bench-rbl
  COMMAND rblbench --dnsdelay ${CMAKE_CURRENT_LIST_DIR}/dnsdelay.py --delay-ms 50 --rounds 5
  DEPENDS rblbench
  USES_TERMINAL
  VERBATIM)
