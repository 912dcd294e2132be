// Model stores from "Params.csv": parameter rows, meta rows and set rows; faulty declarations;
// the meta operations; createModel over a folder tree with and without the file.
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "GlobalsTestSupport.h"
#include "LogUtils.h"
#include "Model.h"
#include "ParamsModel.h"

namespace {

// Collects every trace line (always-on lines arrive whatever the verbose flag).
class cTraceLines {
public:
    // The callback is handed this object's address as its integer argument, so the object has to
    // stay where it was built for as long as it is registered.
    cTraceLines() { setTraceCallback(&cTraceLines::add, reinterpret_cast<intptr_t>(this)); }
    // Runs before fLines is destroyed, so no line can reach a dead vector. It clears the callback
    // without asking who set it, so one collector must be gone before the next is made.
    ~cTraceLines() { setTraceCallback(nullptr, 0); }
    // The number of lines that contain every one of the pieces.
    int count(std::initializer_list<const char*> pieces) const {
        // The pieces are plain substrings and may stand in any order within a line. "row 1"
        // therefore also matches a line that says "row 12".
        int n = 0;
        for (const std::string& line : fLines) {
            bool all = true;
            for (const char* piece : pieces)
                all = all && line.find(piece) != std::string::npos;
            n += all ? 1 : 0;
        }
        return n;
    }
    bool has(std::initializer_list<const char*> pieces) const { return count(pieces) > 0; }

private:
    static void add(const char* line, intptr_t self) {
        reinterpret_cast<cTraceLines*>(self)->fLines.emplace_back(line);
    }
    std::vector<std::string> fLines;
};

// The capacity counts rows, not bytes, and includes the rows that createStore makes itself. Errors
// from the filling pass through to the caller.
Model::tStorePtr storeFrom(const std::string& params, int32_t capacity = 1024) {
    Model::tStorePtr store = Model::createStore(capacity);
    fillModelFromParams(*store, params);
    return store;
}

// The members of a set row as row names, in order.
std::vector<std::string> setMembers(Model::iStore& store, const std::string& set) {
    // Problems come back as a one-element list with a telling text, so a comparison with the
    // expected names fails readably instead of reading a row that is not there.
    const int32_t row = store.find(set);
    std::vector<std::string> names;
    if (row < 0)
        return {"<no set row>"};
    const int32_t size = store.getDataSize(row);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // An empty set is a valid row of size 0, which gives an empty list.
    if (size > 0)
        store.getData(row, bytes.data(), size);
    // The loop below takes four bytes per member, so a size such as 6 would make it read past the
    // end of the buffer.
    if (size % 4 != 0)
        return {"<size not a multiple of 4>"};
    for (int32_t i = 0; i < size; i += 4) {
        // Members are row numbers with the lowest byte first: the bytes 2, 1, 0, 0 give 2 + 256 =
        // 258. The top byte is cast before its shift because a byte of 128 or more, promoted to
        // int, would shift into the sign bit.
        const uint32_t member = bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) |
                                (static_cast<uint32_t>(bytes[i + 3]) << 24);
        names.emplace_back(store.getName(static_cast<int32_t>(member)));
    }
    return names;
}

// An absent row gives "<missing>", which keeps it apart from a text parameter whose value is
// empty.
std::string text(Model::iStore& store, const std::string& name) {
    std::string out = "<missing>";
    const int32_t row = store.find(name);
    if (row >= 0)
        store.getString(row, out);
    return out;
}

// The odd fallback tells an absent row from a parameter that reads 0, a value several tables here
// expect.
float value(Model::iStore& store, const std::string& name) {
    const int32_t row = store.find(name);
    return row >= 0 ? store.getFloat(row) : -12345.0f;
}

// A set column in column 2 is no set; those from column 3 on are.
const char* const kParams =
    "SymbolName,Type,Set_Early,Set_State,Default,HostTextStyle,Set_Extra\n"
    "Volume,float,x,1,0.5,Percent,\n"
    "Gain,float,,,0,,1\n"
    "Name,string,,1,,,\n"
    "Title,string,,,Kit A,,\n"
    "Mute,bool,,,1,OnOff,1\n"
    "Steps,int,,1,16,,1\n";

TEST(ParamsModel, DeclaresEachParameterWithItsValueAndMetaRows) {
    const Model::tStorePtr store = storeFrom(kParams);
    struct sCase {
        const char* name;
        // Text parameters live in object rows and number parameters in float rows, whatever their
        // declared type.
        bool isText;
        float value;       // float parameters
        const char* text;  // text parameters
        float defaultMeta;  // getMetaFloat("Default", -1): -1 when there is no meta row
        float typeMeta;     // getMetaFloat("Type", -1)
        const char* style;  // getMetaString("HostTextStyle", "<none>")
    };
    // The expected Type values follow from the declarations: string gives 1, bool 2 and int 3,
    // while a plain float gets no meta row and so reads the fallback -1.
    const sCase cases[] = {
        {"Volume", false, 0.5f, "", 0.5f, -1.0f, "Percent"},
        // A zero default gets no meta row; the parameter still reads 0.
        {"Gain", false, 0.0f, "", -1.0f, -1.0f, "<none>"},
        {"Mute", false, 1.0f, "", 1.0f, 2.0f, "OnOff"},
        {"Steps", false, 16.0f, "", 16.0f, 3.0f, "<none>"},
        {"Name", true, 0.0f, "", -1.0f, 1.0f, "<none>"},
        {"Title", true, 0.0f, "Kit A", -1.0f, 1.0f, "<none>"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t row = store->find(c.name);
        // The row is used as an index from here on, so a missing one has to end the test and not
        // merely fail this case.
        ASSERT_GE(row, 0);
        EXPECT_EQ(store->isObject(row), c.isText);
        if (c.isText)
            EXPECT_EQ(text(*store, c.name), c.text);
        else
            EXPECT_EQ(store->getFloat(row), c.value);
        if (c.isText) {
            // Even an empty default text gets its meta row, holding the empty text.
            std::string meta = "<unset>";
            // The fallback differs from the empty text on purpose: for "Name" the result "" can
            // only come from a meta row that exists.
            getModelMetaString(*store, row, "Default", meta, "<none>");
            EXPECT_EQ(meta, c.text);
            // The stored size includes the closing NUL, so "Kit A" takes 6 bytes and the empty
            // default takes 1.
            EXPECT_EQ(store->getDataSize(store->find(std::string(c.name) + ".Default")),
                      static_cast<int32_t>(std::strlen(c.text) + 1));
        } else {
            // Exact comparison works because the defaults used, such as 0.5 and 16, have exact
            // binary forms.
            EXPECT_EQ(getModelMetaFloat(*store, row, "Default", -1.0f), c.defaultMeta);
        }
        EXPECT_EQ(getModelMetaFloat(*store, row, "Type", -1.0f), c.typeMeta);
        std::string style;
        EXPECT_EQ(getModelMetaString(*store, row, "HostTextStyle", style, "<none>"), c.style);
    }
    // As "Gain" has no Default row, a reader gets its own fallback, here 0.5, and not the declared
    // 0. Callers must pass the fallback they mean.
    EXPECT_EQ(getModelMetaFloat(*store, store->find("Gain"), "Default", 0.5f), 0.5f);
}

TEST(ParamsModel, SetColumnsListTheirMembersInFileOrder) {
    const Model::tStorePtr store = storeFrom(kParams);
    // Any non-empty cell makes a member, an empty one does not. Under Set_State only Volume, Name
    // and Steps have a 1.
    EXPECT_EQ(setMembers(*store, "Set_State"), (std::vector<std::string>{"Volume", "Name", "Steps"}));
    EXPECT_EQ(setMembers(*store, "Set_Extra"), (std::vector<std::string>{"Gain", "Mute", "Steps"}));
    EXPECT_TRUE(store->isObject(store->find("Set_State")));
    // Set_Early is column 2 counted from 0, so its "x" for Volume is ignored and no row is made
    // for it.
    EXPECT_EQ(store->find("Set_Early"), -1);
    // The rows of a store made without the file are not added to one made from it.
    EXPECT_EQ(store->find("PlugWidth"), -1);
    EXPECT_EQ(store->find("PlugHeight"), -1);
}

TEST(ParamsModel, AnEmptySetHasNoData) {
    // The set columns are numbers 3 and 4 here, just inside the range that counts as sets. Only
    // Set_Other has a filled cell.
    const Model::tStorePtr store =
        storeFrom("SymbolName,Type,Default,Set_State,Set_Other\nVolume,float,1,,x\n");
    const int32_t row = store->find("Set_State");
    ASSERT_GE(row, 0);
    EXPECT_TRUE(store->isObject(row));
    // The row is there although nothing belongs to it, so code that looks up a set finds it and
    // reads size 0.
    EXPECT_EQ(store->getDataSize(row), 0);
    EXPECT_EQ(setMembers(*store, "Set_Other"), std::vector<std::string>{"Volume"});
}

// One table in every line-end style and with quoted cells reads the same.
TEST(ParamsModel, LineEndsAndQuotedCells) {
    // The quoted cells cover a comma inside a cell, doubled quotes that stand for one, a quoted
    // name and a quoted number. "on, really" is one non-empty cell, so Level is a member of the
    // set.
    const std::string lines[] = {
        "SymbolName,Type,Default,Set_State",
        "Title,string,\"Hello, world\",1",
        "\"Quote\",\"string\",\"say \"\"hi\"\"\",",
        "\"Level\",float,\"0.25\",\"on, really\"",
    };
    for (const char* end : {"\n", "\r\n", "\r"}) {
        // A last line without a line end must still count as a row; Level stands there, so losing
        // it would fail two checks below.
        for (bool finalEnd : {true, false}) {
            std::string params;
            for (size_t i = 0; i < 4; ++i)
                params += lines[i] + (i < 3 || finalEnd ? end : "");
            // The second character tells the two styles that start with a carriage return apart:
            // it is the NUL in "\r" and a line feed in "\r\n".
            SCOPED_TRACE(testing::Message() << "line end " << (end[0] == '\r' ? (end[1] ? "CRLF" : "CR") : "LF")
                                            << (finalEnd ? " after the last line" : ""));
            cTraceLines traces;
            const Model::tStorePtr store = storeFrom(params);
            EXPECT_EQ(text(*store, "Title"), "Hello, world");
            EXPECT_EQ(text(*store, "Quote"), "say \"hi\"");
            EXPECT_EQ(value(*store, "Level"), 0.25f);
            EXPECT_EQ(setMembers(*store, "Set_State"), (std::vector<std::string>{"Title", "Level"}));
            // A well-formed table must not cause any complaint, whatever its line ends.
            EXPECT_FALSE(traces.has({"Params.csv"}));
        }
    }
}

// Default cells of number parameters read as their leading decimal number.
TEST(ParamsModel, BadNumbersReadAsTheirLeadingNumber) {
    struct sCase {
        const char* cell;
        float expected;
        bool traced;
    };
    // Surrounding spaces and an empty cell are accepted silently. Leftover characters are traced
    // and the part before them counts: "7e" gives 7 because an exponent needs digits, and "0x10"
    // gives 0 because reading stops at the x. Values too large for a float are held at plus or
    // minus FLT_MAX.
    const sCase cases[] = {
        {"0.5", 0.5f, false},     {" 2 ", 2.0f, false},     {"-.25", -0.25f, false},
        {"+3.", 3.0f, false},     {"1e3", 1000.0f, false},  {"", 0.0f, false},
        {"0.5abc", 0.5f, true},   {"1e3x", 1000.0f, true},  {"7e", 7.0f, true},
        {"abc", 0.0f, true},      {".", 0.0f, true},        {"-", 0.0f, true},
        {"0x10", 0.0f, true},     {"inf", 0.0f, true},      {"nan", 0.0f, true},
        {"\"1,5\"", 1.0f, true},  {"1e999", FLT_MAX, true}, {"-1e999", -FLT_MAX, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.cell);
        cTraceLines traces;
        // The cell goes into the table as it stands, which is why the case with a comma brings its
        // own quotes; without them it would split into two cells.
        const Model::tStorePtr store =
            storeFrom(std::string("SymbolName,Type,Default\nP,float,") + c.cell + "\n");
        EXPECT_EQ(value(*store, "P"), c.expected);
        // Compared in both directions, so a missing trace fails the case just as a needless one
        // does.
        EXPECT_EQ(traces.has({"Params.csv", "row 1", "not a number"}), c.traced);
    }
}

// Numbers are read as in the C locale whatever locale the process set.
TEST(ParamsModel, NumbersIgnoreTheProcessLocale) {
    // A null locale only asks for the current setting. The answer is copied at once because a
    // later setlocale call may overwrite the returned text.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // Systems spell this locale in two ways, and the second is tried only if the first fails. When
    // neither exists, nothing has been changed and the test can simply skip.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr)
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    // The store is filled while the German locale is active. There the decimal sign is a comma, so
    // a parser that follows the locale would read "0.5" as 0 and "1,5" as 1.5.
    const Model::tStorePtr store =
        storeFrom("SymbolName,Type,Default\nA,float,0.5\nB,float,\"1,5\"\nC,float,2.5e-1\n");
    // Restored before the checks, so that their outcome cannot leave the German locale behind for
    // later tests.
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(value(*store, "A"), 0.5f);
    EXPECT_EQ(value(*store, "B"), 1.0f);
    EXPECT_EQ(value(*store, "C"), 0.25f);
}

TEST(ParamsModel, UnknownOrEmptyTypesAreFloatsWithATrace) {
    // Made before the store, because the complaints arrive while the store is being filled.
    cTraceLines traces;
    const Model::tStorePtr store = storeFrom(
        "SymbolName,Type,Default\n"
        "Rate,double,0.75\n"
        "Flag,bool,1\n"
        "Blank,,2\n"
        "Cased,Float,3\n");
    EXPECT_EQ(value(*store, "Rate"), 0.75f);
    EXPECT_EQ(value(*store, "Blank"), 2.0f);
    EXPECT_EQ(value(*store, "Cased"), 3.0f);
    // The row after a typed one does not take its type.
    EXPECT_EQ(getModelMetaFloat(*store, store->find("Blank"), "Type", -1.0f), -1.0f);
    EXPECT_FALSE(store->isObject(store->find("Blank")));
    // Rows are counted from 1 without the header and columns from 0, so Rate is in row 1 and its
    // Type cell in column 1.
    EXPECT_TRUE(traces.has({"Params.csv", "row 1", "unknown Type", "\"double\"", "column 1"}));
    EXPECT_TRUE(traces.has({"Params.csv", "row 3", "unknown Type", "\"\""}));
    // Type names are case-sensitive: "Float" is reported as unknown and only ends up right because
    // unknown types become floats.
    EXPECT_TRUE(traces.has({"Params.csv", "row 4", "\"Float\""}));
    EXPECT_FALSE(traces.has({"row 2"}));
}

// Missing columns: the file still gives a usable store, and one trace tells why.
TEST(ParamsModel, MissingColumns) {
    struct sCase {
        const char* what;
        const char* params;
        const char* trace;
        std::vector<std::string> rows;  // expected present
        std::vector<std::string> absent;
    };
    // Without SymbolName no parameter can be made, yet the set row is. Without Type even "Label"
    // is a float. Without Default a string still gets its meta row with the empty text, while the
    // float's default is 0 and gets none.
    const sCase cases[] = {
        {"no SymbolName", "Name,Type,Default,Set_State\nVolume,float,1,1\n",
         "no \"SymbolName\" column", {"Set_State"}, {"Volume", "Name"}},
        {"no Type", "SymbolName,Default\nVolume,0.5\nLabel,hello\n", "no \"Type\" column",
         {"Volume", "Label"}, {"Volume.Type"}},
        {"no Default", "SymbolName,Type\nVolume,float\nLabel,string\n", "no \"Default\" column",
         {"Volume", "Label", "Label.Default"}, {"Volume.Default"}},
        {"an empty file", "", "no \"SymbolName\" column", {}, {""}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        cTraceLines traces;
        const Model::tStorePtr store = storeFrom(c.params);
        // Exactly one, since a missing column is reported for the file and not again for each row;
        // the tables without Type and Default have two rows each.
        EXPECT_EQ(traces.count({"Params.csv", c.trace}), 1);
        for (const std::string& row : c.rows)
            EXPECT_GE(store->find(row), 0) << row;
        for (const std::string& row : c.absent)
            EXPECT_EQ(store->find(row), -1) << row;
    }
    cTraceLines traces;
    const Model::tStorePtr store = storeFrom("Name,Type,Default,Set_State\nVolume,float,1,1\n");
    // The filled cell of the Volume line counts for nothing, as no column gives that line a
    // parameter name.
    EXPECT_EQ(store->getDataSize(store->find("Set_State")), 0);
    const Model::tStorePtr noType = storeFrom("SymbolName,Default\nLabel,hello\n");
    EXPECT_FALSE(noType->isObject(noType->find("Label")));
    // A missing Type column must not also raise the complaint made for an unknown type cell.
    EXPECT_EQ(traces.count({"unknown Type"}), 0);
}

TEST(ParamsModel, RowsWithoutANameAreSkipped) {
    cTraceLines traces;
    const Model::tStorePtr store = storeFrom(
        "SymbolName,Type,Default,Set_State\n"
        "Volume,float,1,1\n"
        ",float,2,1\n"
        "\n"
        ",,,\n"
        "Pan,float,0.5,1\n");
    // The nameless row has a 1 under Set_State but leaves no gap and no member; Pan follows Volume
    // directly.
    EXPECT_EQ(setMembers(*store, "Set_State"), (std::vector<std::string>{"Volume", "Pan"}));
    EXPECT_EQ(store->find(""), -1);
    // A default written for an empty name would have shown up as this row.
    EXPECT_EQ(store->find(".Default"), -1);
    // The nameless row carries a type and a value, so it is reported. The count below then shows
    // that neither the empty line nor the one holding only commas was.
    EXPECT_EQ(traces.count({"Params.csv", "row 2", "empty SymbolName"}), 1);
    // Blank lines are no declarations and are not reported.
    EXPECT_EQ(traces.count({"empty SymbolName"}), 1);
}

// A name declared twice: the later row's values win, and no set lists the row twice.
TEST(ParamsModel, ALaterDeclarationOfANameWins) {
    cTraceLines traces;
    const Model::tStorePtr store = storeFrom(
        "SymbolName,Type,Default,HostTextStyle,Set_A,Set_B\n"
        "Level,bool,1,OnOff,1,1\n"
        "Other,float,3,,1,\n"
        "Level,float,0,,1,\n"
        "Label,string,first,Text,1,\n"
        "Label,string,second,,,1\n");
    const int32_t level = store->find("Level");
    EXPECT_EQ(store->getFloat(level), 0.0f);
    // A fresh float would have no Type row at all. Here the 2 left by the earlier bool is
    // overwritten with 0, as the old row would otherwise still be read.
    EXPECT_EQ(getModelMetaFloat(*store, level, "Type", -1.0f), 0.0f);
    // The same holds for a zero default: it normally gets no row, but the 1 from the first
    // declaration has to be replaced.
    EXPECT_EQ(getModelMetaFloat(*store, level, "Default", -1.0f), 0.0f);
    std::string style;
    // The empty cell of the later row replaces "OnOff" with an empty text, so the reader finds a
    // row and does not use its fallback.
    EXPECT_EQ(getModelMetaString(*store, level, "HostTextStyle", style, "<none>"), "");
    EXPECT_EQ(text(*store, "Label"), "second");
    EXPECT_EQ(getModelMetaString(*store, store->find("Label"), "Default", style, nullptr), "second");
    // Membership follows the last declaration, in its place in the file. Level is listed after
    // Other because its second row comes later, and Label drops out because its second row leaves
    // Set_A empty.
    EXPECT_EQ(setMembers(*store, "Set_A"), (std::vector<std::string>{"Other", "Level"}));
    // Level was in Set_B by its first row only, so it is gone, while Label enters by its second.
    EXPECT_EQ(setMembers(*store, "Set_B"), (std::vector<std::string>{"Label"}));
    EXPECT_TRUE(traces.has({"Params.csv", "row 3", "\"Level\"", "declared in row 1"}));
    EXPECT_TRUE(traces.has({"Params.csv", "row 5", "\"Label\"", "declared in row 4"}));
}

// A row shorter than the header reads its missing cells as empty; cells past the header's
// width are no columns.
TEST(ParamsModel, RaggedRows) {
    cTraceLines traces;
    // The header is four cells wide. "Shorter" has only a name, so it becomes a float of 0 with a
    // trace about its empty type, and the last three cells of "Long" are ignored.
    const Model::tStorePtr store = storeFrom(
        "SymbolName,Type,Default,Set_State\n"
        "Short,string\n"
        "Shorter\n"
        "Long,float,2,1,Set_Extra,9,9\n");
    EXPECT_EQ(text(*store, "Short"), "");
    EXPECT_EQ(value(*store, "Shorter"), 0.0f);
    EXPECT_EQ(value(*store, "Long"), 2.0f);
    EXPECT_EQ(setMembers(*store, "Set_State"), std::vector<std::string>{"Long"});
    // The fifth cell holds a text that looks like a set name, but only header cells name columns.
    EXPECT_EQ(store->find("Set_Extra"), -1);
    EXPECT_TRUE(traces.has({"row 2", "unknown Type"}));
}

// Every row of a store as "name=value" (texts quoted), in row order; "InstanceId" differs from
// store to store and is left out.
std::vector<std::string> rowsOf(Model::iStore& store) {
    std::vector<std::string> rows;
    for (int32_t row = 0; row < store.getObjectCount(); ++row) {
        if (std::strcmp(store.getName(row), "InstanceId") == 0)
            continue;
        std::string value;
        if (store.isObject(row)) {
            const int32_t size = store.getDataSize(row);
            // A negative size is taken as 0, as turning it into size_t would ask for a huge
            // buffer.
            std::vector<char> bytes(static_cast<size_t>(size > 0 ? size : 0));
            if (size > 0)
                store.getData(row, bytes.data(), size);
            // The bytes are kept whole, closing NULs included. Set rows appear as their raw row
            // numbers, so two stores compare equal only if their members also sit at the same
            // positions.
            value = "\"" + std::string(bytes.begin(), bytes.end()) + "\"";
        } else {
            // Written with six decimals, which is ample for the defaults in these tables; smaller
            // differences would not show.
            value = std::to_string(store.getFloat(row));
        }
        rows.push_back(std::string(store.getName(row)) + "=" + value);
    }
    return rows;
}

// Spreadsheets start their CSV files with a UTF-8 byte-order mark; it is no part of the first
// header cell.
TEST(ParamsModel, AByteOrderMarkDeclaresNothing) {
    const std::string bom = "\xEF\xBB\xBF";
    // Replaces the 10 characters of SymbolName by the same name in quotes. The mark then stands
    // right before a quote, which must still be seen as opening a quoted cell.
    const std::string quotedHeader = std::string(kParams).replace(0, 10, "\"SymbolName\"");
    for (const std::string& params : {std::string(kParams), quotedHeader}) {
        SCOPED_TRACE(params.substr(0, 12));
        const Model::tStorePtr plain = storeFrom(params);
        // Collecting starts only after the plain store is filled, so the check below concerns the
        // marked one alone.
        cTraceLines traces;
        const Model::tStorePtr marked = storeFrom(bom + params);
        // If the mark stayed in the first header cell, no column would be called SymbolName and
        // the parameters would be missing from this list.
        EXPECT_EQ(rowsOf(*marked), rowsOf(*plain));
        EXPECT_FALSE(traces.has({"Params.csv"}));
    }
}

// A file that needs more rows than the store has ends with a clear error, also when only
// the set rows no longer fit.
TEST(ParamsModel, AFullStoreEndsWithAnErrorNamingTheFile) {
    struct sCase {
        const char* params;
        int32_t capacity;
        const char* where;
    };
    // createStore makes two rows of its own.
    const sCase cases[] = {
        {"SymbolName,Type,Default\nA,float,1\nB,float,2\nC,float,3\n", 5, "Params.csv row 2"},
        {"SymbolName,Type,Default,Set_State\nA,float,0,1\nB,float,0,1\n", 4, "Params.csv: "},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.where);
        setStackTraceCapture(false);
        // Created outside the try block, so an error from making the store is not mistaken for the
        // expected one.
        const Model::tStorePtr store = Model::createStore(c.capacity);
        try {
            fillModelFromParams(*store, c.params);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.where), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("full"), std::string::npos) << error.what();
        }
        // Switched back on for each case, so the setting does not stay off for the tests that
        // follow.
        setStackTraceCapture(true);
    }
}

TEST(MetaValues, SetAndGetThroughNamedRows) {
    const Model::tStorePtr store = Model::createStore(64);
    const int32_t gain = store->findOrCreate("Gain", Model::kFloatRow);
    // Readers never create.
    EXPECT_EQ(getModelMetaFloat(*store, gain, "Max", 2.5f), 2.5f);
    // Starts with old text to show that a reader without a row and with a null fallback gives an
    // empty text and not what was there before.
    std::string out = "old";
    EXPECT_EQ(getModelMetaString(*store, gain, "Unit", out, nullptr), "");
    EXPECT_EQ(getModelMetaString(*store, gain, "Unit", out, "dB"), "dB");
    // With the create flag off, a missing row gives -1, and the next check confirms that the
    // search added nothing.
    EXPECT_EQ(findMetaParam(*store, gain, "Max", false, Model::kFloatRow), -1);
    EXPECT_EQ(store->find("Gain.Max"), -1);

    // The setter makes the row on first use. Its name is the owner's name, a dot and the key.
    setModelMetaFloat(*store, gain, "Max", 4.0f);
    EXPECT_FALSE(store->isObject(store->find("Gain.Max")));
    EXPECT_EQ(getModelMetaFloat(*store, gain, "Max", 0.0f), 4.0f);
    EXPECT_EQ(findMetaParam(*store, gain, "Max", false, Model::kFloatRow), store->find("Gain.Max"));

    // Text is stored with its NUL, embedded NULs included.
    setModelMetaString(*store, gain, "Unit", std::string("d\0B", 3));
    const int32_t unit = store->find("Gain.Unit");
    ASSERT_GE(unit, 0);
    EXPECT_TRUE(store->isObject(unit));
    EXPECT_EQ(store->getDataSize(unit), 4);
    setModelMetaString(*store, gain, "Unit", "dB");
    // The shorter text replaces the old one entirely; nothing of the earlier bytes may remain
    // behind it.
    EXPECT_EQ(getModelMetaString(*store, gain, "Unit", out, "x"), "dB");

    // With the create flag on, the last argument decides the kind of the new row.
    const int32_t made = findMetaParam(*store, gain, "Label", true, Model::kObjectRow);
    EXPECT_EQ(made, store->find("Gain.Label"));
    EXPECT_TRUE(store->isObject(made));
}

// A row outside the store has no meta rows: nothing is made (no ".Key" row) and readers
// give their defaults.
TEST(MetaValues, RowsOutsideTheStore) {
    const Model::tStorePtr store = Model::createStore(64);
    const int32_t before = store->getObjectCount();
    // Rows run from 0 to before - 1, so the list takes the first number on either side of the
    // valid range and one far beyond it.
    for (int32_t row : {-1, before, 100000}) {
        SCOPED_TRACE(row);
        // Both setters do nothing for such a row and raise no error, so a failed find can be
        // passed on to them.
        setModelMetaFloat(*store, row, "Default", 1.0f);
        setModelMetaString(*store, row, "Unit", "dB");
        // Even the create flag does not help here, as there is no owner name to build the row's
        // name from.
        EXPECT_EQ(findMetaParam(*store, row, "Label", true, Model::kObjectRow), -1);
        EXPECT_EQ(getModelMetaFloat(*store, row, "Default", 0.5f), 0.5f);
        std::string out;
        EXPECT_EQ(getModelMetaString(*store, row, "Unit", out, "x"), "x");
    }
    EXPECT_EQ(store->getObjectCount(), before);
}

// ---- createModel over a folder tree ----

TEST(CreateModel, WithoutParamsTheStoreGetsTheWindowRows) {
    globalstest::cGlobalsFolders folders;
    const std::unique_ptr<cPelmorGlobals> globals = folders.makeGlobals();
    const std::shared_ptr<Model::iStore> store = globals->createModel(128);
    EXPECT_EQ(store->getCapacity(), 128);
    EXPECT_EQ(value(*store, "PlugWidth"), 640.0f);
    EXPECT_EQ(value(*store, "PlugHeight"), 480.0f);
    // The state set exists without a file too, as an empty object row, so a lookup works the same
    // in both cases.
    const int32_t state = store->find("Set_State");
    ASSERT_GE(state, 0);
    EXPECT_TRUE(store->isObject(state));
    EXPECT_EQ(store->getDataSize(state), 0);
}

TEST(CreateModel, ReadsTheAppDomainsParamsFile) {
    globalstest::cGlobalsFolders folders;
    folders.write("app/Config/Params.csv", kParams);
    const std::unique_ptr<cPelmorGlobals> globals = folders.makeGlobals();
    const std::shared_ptr<Model::iStore> store = globals->createModel(256);
    EXPECT_EQ(value(*store, "Volume"), 0.5f);
    EXPECT_EQ(setMembers(*store, "Set_State"), (std::vector<std::string>{"Volume", "Name", "Steps"}));
    // The window rows stand in for a missing file; they are not added to what a file declares.
    EXPECT_EQ(store->find("PlugWidth"), -1);
    // Each call makes a new store.
    const std::shared_ptr<Model::iStore> second = globals->createModel(256);
    // Equal row counts in separate stores show that the first filling leaves nothing behind that
    // changes the second.
    EXPECT_NE(second.get(), store.get());
    EXPECT_EQ(second->getObjectCount(), store->getObjectCount());

    // The globals' meta operations are those of the store.
    const int32_t volume = store->find("Volume");
    globals->setMetaFloat(*store, volume, "Max", 2.0f);
    globals->setMetaString(*store, volume, "Unit", "dB");
    EXPECT_EQ(globals->getMetaFloat(*store, volume, "Max", 0.0f), 2.0f);
    // Reads a row that came from the file, while Max above was made by the setter; both are found
    // by the same naming.
    EXPECT_EQ(globals->getMetaFloat(*store, volume, "Default", 0.0f), 0.5f);
    std::string out;
    EXPECT_EQ(globals->getMetaString(*store, volume, "Unit", out, nullptr), "dB");
    EXPECT_EQ(globals->getMetaString(*store, volume, "None", out, nullptr), "");

    setStackTraceCapture(false);
    // The six parameters and two sets of the table already need 8 rows, so the meta rows cannot
    // fit and the error reaches the caller.
    EXPECT_THROW(globals->createModel(8), std::runtime_error);
    setStackTraceCapture(true);
}

}  // namespace
