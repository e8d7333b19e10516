# `filework MAILDIR [THREADS]`: the durable rewrite of every message alone, without any
# screening: what the disk allows (bench/peers/run prints it beside the tools).
add_executable(filework EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/filework/filework.cpp)
target_compile_features(filework PRIVATE cxx_std_20)
