// Groove library files (MidiDb.csv) as users and older versions leave them: loaded, queried
// with every term on, and written back; the written file must read back with every text and
// whole number it had.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "BeatsQuery.h"
#include "FuzzSupport.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

bool sameCells(const cBeatRecord& a, const cBeatRecord& b)
{
    return a.FileName == b.FileName && a.Group == b.Group && a.Variant == b.Variant &&
           a.IsMainVariant == b.IsMainVariant && a.Library == b.Library && a.ProductId == b.ProductId &&
           a.Category == b.Category && a.TimeSign == b.TimeSign && a.IsBeat == b.IsBeat && a.IsFill == b.IsFill &&
           a.HH_Type == b.HH_Type && a.SN_Type == b.SN_Type && a.HH_Vel == b.HH_Vel && a.SN_Vel == b.SN_Vel &&
           a.KK_Vel == b.KK_Vel && a.MidiMD5 == b.MidiMD5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cBeatsDB db;
    std::vector<sBeatsCsvProblem> problems;
    db.parseBeatCsvText(fuzz::asText(data, size), "MidiDb.csv", &problems);

    // Every term of the score, on records whose numbers may be NaN or infinite.
    cDBQueryBeats query;
    query.fWantedLibrary = "All";
    query.fWantedCategory = "All";
    query.fWantedTimeSign = "All";
    query.fBeatsWanted = query.fFillsWanted = true;
    query.fTempoWindowEnabled = false;
    query.fSwingMode = size % 3;
    query.fGridEnabled = true;
    query.fHihatOff = query.fSnareOff = query.fKickOff = 0;
    query.fWantedHihatPattern = 0x924924;
    query.fWantedKickPattern = 0x800800;
    query.fComplexityEnabled = query.fIntensityEnabled = true;
    query.fWords = {""};
    db.runQuery(query);
    (void)beatsQueryAnswerText(db, false);
    for (int32_t i = 0; i < db.getRecordCount(); ++i) {
        const int32_t main = db.getMainVariant(i);
        if (main < 0 || main >= db.getRecordCount())
            std::abort();
    }

    cBeatsDB back;
    back.parseBeatCsvText(db.beatCsvText(true), "MidiDb.csv");
    int32_t at = 0;
    for (const cBeatRecord& r : db.fRecords) {
        if (r.ProductId.empty() && r.Library == "Recording")
            continue;
        if (at >= back.getRecordCount() || !sameCells(r, back.recordAt(at)))
            std::abort();
        ++at;
    }
    if (at != back.getRecordCount())
        std::abort();
    return 0;
}
