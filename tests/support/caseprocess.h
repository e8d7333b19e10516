#pragma once

namespace vtest {

// Some libraries read what a test sets up once per process and keep it: GLib its XDG
// folders, Qt the session bus. A test binary whose cases depend on such a thing links
// processpercase.cpp (vellory_add_test ... PROCESS_PER_CASE), and then each of its cases runs
// in a process of its own: the binary started again with a filter naming that one case, as
// CTest starts it. The filter, --gtest_repeat, --gtest_shuffle and --gtest_random_seed are
// honoured; each case's output is passed through.
void RunEachCaseInAProcessOfItsOwn();

// True when this binary asked for the above and this process is not one such case already;
// the test main then calls RunCasesInChildren instead of running the cases itself. Call after
// the test framework has read its flags.
bool CasesRunInChildren();
// Runs the selected cases as above; 0 when every one passed, else 1.
int RunCasesInChildren();

} // namespace vtest
