#pragma once
// The key-trigger record the user interface writes as raw data into a
// "KeyTrigInjected" row: the note, then up to 20 further notes (four groups of
// five) read as one list that ends at the first 0.
#include <cstdint>

struct cKeyTrigRecord {
    uint8_t note;
    uint8_t triggers[20];
};
static_assert(sizeof(cKeyTrigRecord) == 21, "key-trigger records are 21 bytes");
