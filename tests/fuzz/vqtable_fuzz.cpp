// Tab tables: parse any text, then read every cell with each converter.
#include "FuzzSupport.h"
#include "VqException.h"
#include "VqTable.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cVqTable table;
    table.parse(fuzz::asText(data, size));
    const int rows = table.getRowCount();
    for (int r = -1; r <= rows; ++r) {
        const int columns = table.getColumnCount(r);
        for (int c = -1; c <= columns; ++c) {
            (void)table.hasCell(r, c);
            (void)table.getString(r, c, "-");
            (void)table.getInt(r, c, -1);
            (void)table.getDouble(r, c, -1.0);
            // Each failing required read throws and traces: a corner of the table is enough.
            if (r > 8 || c > 8)
                continue;
            try {
                (void)table.getRequiredInt(r, c, "int");
            } catch (const xVqFormatException&) {
            }
            try {
                (void)table.getRequiredDouble(r, c, "double");
            } catch (const xVqFormatException&) {
            }
            try {
                (void)table.getRequiredString(r, c, "string");
            } catch (const xVqFormatException&) {
            }
        }
    }
    return 0;
}
