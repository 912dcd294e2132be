// Pelmor.so with the user's crash logging on, in VST2 hosts that have crash handling of their own
// and that unload the plug-in (the cases: tests/CrashLoggingHosts.h).
#include <gtest/gtest.h>

#include "plugin-so/Vst2CrashHost.h"

namespace crashunload {

crashhosts::sDriver vst2Host() { return crashhosts::vst2Host(PELMOR_PLUGIN_SO); }

class CrashLoggingVst2Host : public crashhosts::cCrashLoggingHosts {
protected:
    void SetUp() override { setUpHome(PELMOR_PLUGIN_SO); }
};

TEST_F(CrashLoggingVst2Host, AfterTheUnloadTheSignalActionsAndAlternateStackAreTheHostsAgain)
{
    afterTheUnloadTheSignalStateIsTheHosts(vst2Host());
}

TEST_F(CrashLoggingVst2Host, AHostsOnStackHandlerInstalledAfterTheUnloadRuns)
{
    aHostsOnStackHandlerInstalledAfterTheUnloadRuns(vst2Host());
}

TEST_F(CrashLoggingVst2Host, ACrashInASecondLoadWithAnotherLibraryLoadedBetweenWritesTheCrashText)
{
    aCrashInASecondLoadWithAnotherLibraryBetweenWritesTheCrashText(vst2Host());
}

TEST_F(CrashLoggingVst2Host, AHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText)
{
    aHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText(vst2Host());
}

}  // namespace crashunload
