# `cmake --build <dir> --target bench-scan`: vellory --scan over 1,000 and 10,000 generated
# messages against a local DNS server; prints messages per second, CPU seconds and peak memory.
# `bench-scan-50ms`: the same with every DNS answer 50 ms late (bench/dnsdelay.py).
add_custom_target(bench-scan
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/scan/run_scan_bench.py --vellory $<TARGET_FILE:vellory>
  DEPENDS vellory
  USES_TERMINAL
  VERBATIM)
add_custom_target(bench-scan-50ms
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/scan/run_scan_bench.py --vellory $<TARGET_FILE:vellory>
          --delay-ms 50
  DEPENDS vellory
  USES_TERMINAL
  VERBATIM)
# `bench-window`: the adaptive DNS query window beside fixed ones on tmpfs and on disk, the disk
# beside bench/filework, and the peak memory at 10,000 to 200,000 messages
# (bench/scan/run_window_bench.py).
add_custom_target(bench-window
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/scan/run_window_bench.py --vellory $<TARGET_FILE:vellory>
          --filework $<TARGET_FILE:filework> --repeat 3
  DEPENDS vellory filework
  USES_TERMINAL
  VERBATIM)
