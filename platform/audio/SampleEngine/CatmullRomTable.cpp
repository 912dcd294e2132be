/*
 * Evaluates the weight polynomials at compile time, so the accessor only hands out a reference to
 * finished constant data.
 */
#include "CatmullRomTable.h"

namespace {

constexpr sCatmullRomTable makeTable() {
    sCatmullRomTable table{};
    for (int i = 0; i < kCatmullRomRows; ++i) {
        const double t = i / 256.0;
        const double u = 1.0 - t;
        // Apart from rounding the four weights add up to 1; t = 0 gives 0, 1, 0, 0.
        table.w[i][0] = static_cast<float>(-0.5 * u * u * t);
        table.w[i][1] = static_cast<float>(-0.5 * (3.0 * t * t - 2.0 * t - 2.0) * u);
        table.w[i][2] = static_cast<float>(-0.5 * (3.0 * t * t - 4.0 * t - 1.0) * t);
        table.w[i][3] = static_cast<float>(-0.5 * u * t * t);
    }
    return table;
}

}  // namespace

constexpr sCatmullRomTable gCatmullRomTable = makeTable();

const sCatmullRomTable& getCatmullRomTable() { return gCatmullRomTable; }
