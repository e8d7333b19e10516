#include "settings/settings.h"
#include "settings/settingskeys.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

TEST(SettingsPath, LiesUnderXdgConfigHome)
{
    EXPECT_EQ(SettingsPath(), qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/vellory/vellory.ini"));
}
