# `cmake --build <dir> --target bench-imap`: vellory --scan of 10,000 generated messages in the
# INBOX of a Dovecot on 127.0.0.1, at 0 ms (dnsmasq) and 50 ms (bench/dnsdelay.py) DNS delay;
# messages per second, CPU per message, peak memory; then the resting cost of --headless with
# IDLE open (bench/imap/run_imap_bench.py).
add_custom_target(bench-imap
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/imap/run_imap_bench.py --vellory $<TARGET_FILE:vellory>
  DEPENDS vellory
  USES_TERMINAL
  VERBATIM)
