// The host of the tests' precompiled headers (tests/CMakeLists.txt); it holds no code.
