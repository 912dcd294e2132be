// Two texts for a two-state parameter, with shorter pairs for narrow displays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "AAX_IDisplayDelegate.h"

// Picks one of two texts by the value's truth, and reads a value back by comparing with the full
// texts only; the shortened pairs serve display alone.
template <class T>
class AAX_CBinaryDisplayDelegate : public AAX_IDisplayDelegate<T> {
public:
    // fFullLength is computed from the stored texts, so they must stay declared before it; "Off"
    // and "On" give 3.
    AAX_CBinaryDisplayDelegate(const char* falseText, const char* trueText)
        : fFalseText(falseText), fTrueText(trueText),
          fFullLength(int32_t(std::max(fFalseText.Length(), fTrueText.Length())))
    {
    }

    AAX_CBinaryDisplayDelegate* Clone() const override { return new AAX_CBinaryDisplayDelegate(*this); }

    bool ValueToString(T value, AAX_CString* out) const override
    {
        if (!out)
            return false;
        *out = value ? fTrueText : fFalseText;
        return true;
    }

    bool ValueToStringLimited(T value, int32_t maxChars, AAX_CString* out) const override
    {
        if (!out)
            return false;
        const int32_t limit = std::max(maxChars, 0);
        // A negative width counts as 0. Without shortened pairs the full text is returned even if
        // it is too long.
        if (fShortTexts.empty() || limit >= fFullLength)
            return ValueToString(value, out);
        // The longest pair that fits, else the shortest there is.
        const Entry* entry = &fShortTexts.front();
        // With pairs for 1 and 4 and a limit of 5, the backward scan stops at 4; with a limit of 0
        // the pair for 1 is used although it exceeds the limit.
        for (auto it = fShortTexts.rbegin(); it != fShortTexts.rend(); ++it) {
            if (it->fMaxChars <= limit) {
                entry = &*it;
                break;
            }
        }
        *out = value ? entry->fTrueText : entry->fFalseText;
        return true;
    }

    bool StringToValue(const AAX_CString& text, T* out) const override
    {
        bool value = false;
        bool ok = true;
        if (text.Equals(fTrueText))
            value = true;
        else if (!text.Equals(fFalseText))
            ok = false;
        // Text that matches neither still stores false, so the caller must check the result.
        if (out)
            *out = value;
        return ok;
    }

    void AddShortenedStrings(const char* falseText, const char* trueText, int32_t maxChars)
    {
        fShortTexts.push_back(Entry{maxChars, AAX_CString(falseText), AAX_CString(trueText)});
        // ValueToStringLimited relies on this ascending order. Among equal limits the stable sort
        // keeps the order of adding, so its backward scan meets the latest first.
        std::stable_sort(fShortTexts.begin(), fShortTexts.end(),
            [](const Entry& a, const Entry& b) { return a.fMaxChars < b.fMaxChars; });
    }

private:
    struct Entry {
        // The caller's figure, not checked against the lengths of the texts.
        int32_t fMaxChars;
        AAX_CString fFalseText;
        AAX_CString fTrueText;
    };

    AAX_CString fFalseText;
    AAX_CString fTrueText;
    int32_t fFullLength;
    std::vector<Entry> fShortTexts;
};
