/*
 * Runs a test binary's cases inside an isolated environment, in child processes or in this one,
 * and returns their result after the clean-up.
 */
#include "caseprocess.h"
#include "testenv.h"

#include <gtest/gtest.h>

#ifdef VELLORY_TEST_GUI
#include <QApplication>
#else
#include <QCoreApplication>
#endif

int main(int argc, char** argv)
{
    vtest::IsolateEnvironment();
#ifdef VELLORY_TEST_GUI
    // Set before QApplication is built, which reads it; a value already present wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    int rc = 0;
    if (vtest::CasesRunInChildren()) {
        rc = vtest::RunCasesInChildren();
    } else {
        vtest::IsolateEachTestCase();
        rc = RUN_ALL_TESTS();
    }
    vtest::RemoveTestRoot();
    return rc;
}
