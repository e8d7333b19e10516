// Linked into the test binaries whose every case needs a process of its own (see caseprocess.h).
#include "caseprocess.h"

namespace {
const bool g_registered = (vtest::RunEachCaseInAProcessOfItsOwn(), true);
}
