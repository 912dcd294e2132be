// PelmorAAX.so with the user's crash logging on, in AAX hosts that have crash handling of their
// own and that unload the module (the cases: tests/CrashLoggingHosts.h).
#include <gtest/gtest.h>

#include "aax-plugin/AaxCrashHost.h"

namespace aaxcrash {

crashhosts::sDriver aaxHost() { return crashhosts::aaxHost(PELMOR_AAX_SO); }

class CrashLoggingAaxHost : public crashhosts::cCrashLoggingHosts {
protected:
    void SetUp() override { setUpHome(PELMOR_AAX_SO); }
};

TEST_F(CrashLoggingAaxHost, AfterTheUnloadTheSignalActionsAndAlternateStackAreTheHostsAgain)
{
    afterTheUnloadTheSignalStateIsTheHosts(aaxHost());
}

TEST_F(CrashLoggingAaxHost, AHostsOnStackHandlerInstalledAfterTheUnloadRuns)
{
    aHostsOnStackHandlerInstalledAfterTheUnloadRuns(aaxHost());
}

TEST_F(CrashLoggingAaxHost, ACrashInASecondLoadWithAnotherLibraryLoadedBetweenWritesTheCrashText)
{
    aCrashInASecondLoadWithAnotherLibraryBetweenWritesTheCrashText(aaxHost());
}

TEST_F(CrashLoggingAaxHost, AHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText)
{
    aHostsOwnCrashActionStillTakesTheSignalAfterTheCrashText(aaxHost());
}

}  // namespace aaxcrash
