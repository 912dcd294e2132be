// How long the blocking preset and cloud procs hold the message thread, with the default time
// limits (connect or stall 5 s, whole request 10 s): loadPreset against a loopback HTTPS server
// that answers at once, after 1 s, and never; and a cloud listing that answers at once.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>
#include <string>

#include "BeatsQuery.h"
#include "gui/GuiTestSupport.h"
#include "network/LoopbackServer.h"

namespace {

const char kPreset[] = "StateProductName,\"Pelmor\"\nVolume,\"0.25\"\n";

class cNetworkBench {
public:
    explicit cNetworkBench(int delayMs) {
        ::signal(SIGPIPE, SIG_IGN);
        setAlertHandler(&fAlerts);
        fServer = std::make_unique<nettest::cLoopbackServer>(
            [delayMs](nettest::cServerConnection& c, const nettest::sReceivedRequest& r) {
                if (delayMs < 0) {
                    char byte;
                    while (c.recv(&byte, 1) > 0) {
                    }
                    return;
                }
                if (delayMs > 0 && !c.wait(delayMs))
                    return;
                c.send(nettest::response(200, r.target.rfind("/cloud/", 0) == 0 ? "1,One\n2,Two\n" : kPreset));
            },
            fPki.context(), "127.0.0.1", 1000);
        fFolders.write("app/Certificates/cacert.pem", fPki.caPem());
        fFolders.write("app/Services.csv", "CloudServer," + fServer->url("/cloud/") + "\n");
        fFolders.write("app/Params.csv", "SymbolName,Type,Default,Set_State\nVolume,float,0.5,x\n");
        fFolders.write("app/GUIBoot.lua", "-- empty\n");
        fSetup.make(fFolders);
        Model::findOrCreateString(fSetup.store, "StateProductName", "Pelmor");
        Model::findOrCreateFloat(fSetup.store, "SetStateCounter", 0.0f);
    }
    ~cNetworkBench() {
        fSetup.release();
        fServer.reset();
        setAlertHandler(nullptr);
    }
    void run(const std::string& chunk) { fSetup.window->getLua()->doString(chunk, "bench"); }
    std::string url(const std::string& path) const { return luaQuotedString(fServer->url(path)); }
    cLuaGGUIWindow& window() { return *fSetup.window; }

private:
    guitest::cAlertTexts fAlerts;
    nettest::cTestPki fPki;
    std::unique_ptr<nettest::cLoopbackServer> fServer;
    globalstest::cGlobalsFolders fFolders;
    guitest::sWindowOverFolders fSetup;
};

// Arg: the server's delay in ms before it answers; -1 never answers (the time limit ends it).
void BM_LoadPresetFreeze(benchmark::State& state) {
    cNetworkBench bench(static_cast<int>(state.range(0)));
    const std::string chunk = "cpp:proc('loadPreset', " + bench.url("/presets/a.csv") + ")";
    for (auto _ : state)
        bench.run(chunk);
}
BENCHMARK(BM_LoadPresetFreeze)->Arg(0)->Arg(1000)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_CloudListingFreeze(benchmark::State& state) {
    cNetworkBench bench(0);
    int32_t tick = 0;
    for (auto _ : state) {
        tick += 3601;
        bench.window().setIdleCountForTesting(tick);
        bench.run("cpp:proc('zidorUvaz', 'Shared Presets')");
    }
}
BENCHMARK(BM_CloudListingFreeze)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
