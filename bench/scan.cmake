# `cmake --build <dir> --target bench-scan`: vellory --scan over 1,000 and 10,000 generated
# messages against a local DNS server; prints messages per second and peak memory.
add_custom_target(bench-scan
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/scan/run_scan_bench.py --vellory $<TARGET_FILE:vellory>
  DEPENDS vellory
  USES_TERMINAL
  VERBATIM)
