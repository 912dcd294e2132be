#pragma once
// The key-map files of MIDI packs ("<pack>/<pack>.Tq2Map"): a Lua table constructor written
// as data, e.g. { ["MAP_KeyMap_036"] = 38, MAP_KeyMap_037 = 40 }, optionally after "return".
// The files come from downloaded packs, so their text is parsed here as table literals only
// and never handed to the script state.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Deepest table nesting a key-map text may use.
constexpr int32_t kKeyMapMaxDepth = 64;

// Reads the text's top-level table. Its entries keyed exactly "MAP_KeyMap_NNN" (three
// digits, 0 to 127) with a finite number give (note, value truncated to an integer, as a
// float), in note order; the last of repeated keys holds. Other text keys that contain
// "MAP_KeyMap" (another note, a prefix, a value that is no number) are appended to skipped;
// every other entry is ignored. Returns false, with entries empty, when the text is not
// one table literal: code, operators, unfinished strings or comments, trailing text, or
// nesting deeper than kKeyMapMaxDepth.
bool readKeyMapText(const std::string& text, std::vector<std::pair<int32_t, float>>& entries,
                    std::vector<std::string>* skipped = nullptr);
