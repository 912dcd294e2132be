/*
 * Helpers shared by effect blocks: access to global store rows, the "size" entry of a conf text, a
 * song position that follows the host, and cross-modulation. The tempo sync looks its rows up once
 * at construction and then moves on with each advance call, so that is meant to be called once per
 * batch.
 */
#include "EffectBlockFamily.h"

#include <cmath>

#include "CSVTable.h"
#include "StringUtils.h"

namespace Block {

int32_t findOrCreateGlobalRow(Model::iStore& store, const std::string& name, float initialValue)
{
    int32_t row = store.find(name);
    if (row < 0) {
        row = store.findOrCreate(name, Model::kFloatRow);
        // Only a new row gets the initial value; an existing one keeps its own.
        store.setFloat(row, initialValue);
    }
    return row;
}

int32_t sizeFromConf(const std::string& conf)
{
    cCSVTable table(conf.c_str(), static_cast<ptrdiff_t>(conf.size()), ',', '"', '\r', '\n');
    bool sizeNext = false;
    int32_t points = 0;
    for (int r = 0; r < table.getNumRows(); ++r)
        for (int c = 0; c < table.getNumColumns(); ++c) {
            const std::string cell = table.getCell(r, c);
            int v = 0;
            if (sizeNext && stringToInt(cell, v))
                points = v;
            // A cell just read as the value is not also taken as a key.
            sizeNext = !sizeNext && cell == "size";
        }
    return points;
}

cHostTempoSync::cHostTempoSync(const std::shared_ptr<Model::iStore>& s) : store(s)
{
    if (store) {
        rowTempo = store->find("HostTempo");
        rowBeat = store->find("HostPositionBeat");
        rowFrac = store->find("HostPositionFrac");
    }
}

double cHostTempoSync::advance(int frames)
{
    const double beat = rowBeat >= 0 ? store->getFloat(rowBeat) : 0.0;
    const double frac = rowFrac >= 0 ? store->getFloat(rowFrac) : 0.0;
    const double host = (beat + frac) * 0.25;
    if (host != lastHostPosition && std::isfinite(host)) {
        // Differences under 0.025 bars, a tenth of a beat, are ignored so that small host jitter
        // causes no jumps.
        if (std::fabs(host - position) >= 0.025)
            position = host;
        lastHostPosition = host;
    }
    const double result = position;
    if (rowTempo >= 0) {
        const double tempo = store->getFloat(rowTempo);
        // A broken tempo row keeps the last good speed.
        if (std::isfinite(tempo))
            barsPerSecond = tempo * (1.0 / 240.0);
    }
    position += frames * step * barsPerSecond;
    return result;
}

float modulateByXMod(float v, float x, float a)
{
    if (x == 0.0f || a == 0.5f)
        return v;
    // With v = 0.4 and x = 0.5, a = 0.75 gives 0.55 and a = 0.25 gives 0.3.
    const float k = (a - 0.5f) * 2.0f * x;
    return k > 0.0f ? v + (1.0f - v) * k : v * (1.0f + k);
}

}  // namespace Block
