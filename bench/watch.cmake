# `cmake --build <dir> --target bench-watch`: vellory --headless screening 100,000 messages
# delivered in bursts of 5,000 into a folder holding 60,000, beside --scan of the same backlog
# (bench/watch/run_watch_bench.py): the time ratio, the longest pause and the resident memory.
add_custom_target(bench-watch
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/watch/run_watch_bench.py --vellory $<TARGET_FILE:vellory>
  DEPENDS vellory
  USES_TERMINAL
  VERBATIM)
