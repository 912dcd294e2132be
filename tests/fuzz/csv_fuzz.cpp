// Comma-separated tables. The first input byte picks the separator, quote and line-end
// characters (the default set, a tab table, and sets where they coincide), the rest is text
// (NULs included, as a length-given text may hold them).
#include "CSVTable.h"
#include "FuzzSupport.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    struct Set {
        char separator, quote, cr, lf;
    };
    static const Set kSets[] = {{',', '"', '\r', '\n'}, {'\t', '\'', '\r', '\n'},
                                {';', '"', '\n', '\n'}, {',', ',', '\r', '\n'},
                                {'"', '"', '"', '"'},   {'\0', '\0', '\r', '\n'}};
    const Set& set = kSets[data[0] % (sizeof kSets / sizeof kSets[0])];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const ptrdiff_t length = static_cast<ptrdiff_t>(size - 1);

    cCSVTable table;
    table.parse(text, length, set.separator, set.quote, set.cr, set.lf);
    const std::string terminated = fuzz::asText(data + 1, size - 1);
    table.parse(terminated.c_str(), -1, set.separator, set.quote, set.cr, set.lf);
    const int rows = table.getNumRows();
    const int columns = table.getNumColumns();
    for (int r = -1; r <= rows; ++r) {
        for (int c = -1; c <= columns; ++c) {
            (void)table.getCell(r, c);
            (void)table.getInt(r, c);
        }
        (void)table.findColumn(r, table.getCell(0, 0));
        (void)table.findColumn(r, "", columns);
    }
    table.clear();
    return 0;
}
