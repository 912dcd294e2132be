#pragma once
// Model stores filled from the parameter declarations of "Params.csv", and the meta values of
// their rows. These need no globals object: the globals forward to them, and tools and the
// parser's fuzz target call them on a bare store.
#include <cstdint>
#include <string>

namespace Model {
class iStore;
}

// The meta row of (row, key) is the row named <row's name>.<key>. A row outside the store has
// no meta rows: the writers do nothing and the readers give the default.
void setModelMetaFloat(Model::iStore& store, int32_t row, const std::string& key, float value);
// The text is stored with its NUL.
void setModelMetaString(Model::iStore& store, int32_t row, const std::string& key,
                        const std::string& text);
float getModelMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                        float defaultValue);
// Replaces out with the meta text, or with the default (empty when null).
std::string& getModelMetaString(Model::iStore& store, int32_t row, const std::string& key,
                                std::string& out, const char* defaultText);

// The rows of a store made without "Params.csv": an empty "Set_State", "PlugWidth" 640 and
// "PlugHeight" 480.
void fillModelWithoutParams(Model::iStore& store);

// Declares the parameters of a "Params.csv" text in the store: one row per parameter with its
// default value, the meta rows "Default", "Type" and "HostTextStyle", and one row per "Set_"
// column listing its members' row numbers as 32-bit little-endian integers in file order. A
// UTF-8 byte-order mark at the start of the text is skipped.
// Faulty declarations are traced and read safely: an unknown or empty type is a float, a row
// without a name is skipped, a name declared again takes the later row's values, a bad number
// reads as its leading decimal number. Without a "SymbolName" column no parameter is declared
// (the set rows are still made, empty). When the store is full, throws std::runtime_error
// naming the file and the row.
void fillModelFromParams(Model::iStore& store, const std::string& text);
