#include "MidiFile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

namespace {

// The smallest track chunk: "MTrk", a length and 00 FF 2F 00.
constexpr int64_t kMinTrackChunkBytes = 12;
// The largest quantity a 4-byte variable-length field holds.
constexpr int64_t kMaxFileDelta = 0x0FFFFFFF;

uint32_t readVariableLength(iMidiParserReadStream& source)
{
    // Any number of bytes is accepted; a run of continuation bytes ends at the
    // end of the source, whose reads give 0.
    uint32_t value = 0;
    uint8_t byte;
    do {
        byte = source.readByte();
        value = (value << 7) | (byte & 0x7Fu);
    } while (byte & 0x80);
    return value;
}

uint32_t readBigEndian(iMidiParserReadStream& source, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | source.readByte();
    return value;
}

// Consumes `count` bytes. False when that reaches or passes the bound, where the
// track reader gives up anyway; lengths from the file are not walked past it.
bool skipBytes(iMidiParserReadStream& source, uint32_t count, int32_t bound)
{
    const int64_t left = static_cast<int64_t>(bound) - source.getPosition();
    if (static_cast<int64_t>(count) >= left)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        source.readByte();
    return true;
}

bool hasOneDataByte(uint8_t status)
{
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0;
}

void writeBigEndian(uint32_t value, int bytes, iMidiParserWriteStream& sink)
{
    for (int i = bytes - 1; i >= 0; --i)
        sink.writeByte(static_cast<uint8_t>(value >> (8 * i)));
}

void writeText(const char* text, iMidiParserWriteStream& sink)
{
    for (; *text; ++text)
        sink.writeByte(static_cast<uint8_t>(*text));
}

// Deltas in the model are int32 and may come from scripts; a file holds 0 to
// 0x0FFFFFFF.
uint32_t fileDelta(int64_t ticks)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(ticks, 0, kMaxFileDelta));
}

int32_t saturate32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

cMidiFile::~cMidiFile() = default;

// ---------------------------------------------------------------------------
// Reading

bool readMidiTrack(cMidiFile& file, cMidiTrack& track, iMidiParserReadStream& source,
                   int32_t endPosition)
{
    uint8_t runningStatus = 0;
    int64_t carriedTime = 0;
    bool nameTaken = false;
    bool tempoTaken = false;
    bool timeSignTaken = false;

    // Reads past the end of the source do not advance, so a bound beyond it
    // would never be reached.
    endPosition = std::min(endPosition, source.getSize());
    const int32_t start = source.getPosition();
    if (start >= endPosition)
        return false;
    // Most events take 3 bytes or more; room for that many saves the regrowth
    // copies on large tracks and stays within what the input can hold.
    track.fEvents.reserve(track.fEvents.size() + static_cast<size_t>(endPosition - start) / 3);
    for (;;) {
        const int64_t time = carriedTime + readVariableLength(source);
        if (time > std::numeric_limits<int32_t>::max())
            return false;  // beyond what the model's int32 ticks hold

        uint8_t status = source.peekByte();
        if (status & 0x80) {
            source.readByte();
            if (status < 0xF0)
                runningStatus = status;
            else if (status <= 0xF7)
                runningStatus = 0;
        } else {
            status = runningStatus;
        }

        if (status >= 0xF0) {
            // Not stored: its delta passes on to the next stored event.
            carriedTime = time;
            switch (status) {
            case 0xF0:
            case 0xF7:  // sysex and its escape/continuation form both carry a length
                if (!skipBytes(source, readVariableLength(source), endPosition))
                    return false;
                break;
            case 0xF1:
            case 0xF3:
                if (!skipBytes(source, 1, endPosition))
                    return false;
                break;
            case 0xF2:
                if (!skipBytes(source, 2, endPosition))
                    return false;
                break;
            case 0xFF: {
                const uint8_t type = source.readByte();
                const uint32_t length = readVariableLength(source);
                if (type == 0x2F) {
                    track.fEndPadding = static_cast<int32_t>(time);
                    return true;
                }
                const int64_t left = static_cast<int64_t>(endPosition) - source.getPosition();
                if (static_cast<int64_t>(length) >= left)
                    return false;
                uint32_t used = 0;
                if (type == 0x03 && !nameTaken && length != 0) {
                    used = std::min<uint32_t>(length, sizeof(track.fName) - 1);
                    for (uint32_t i = 0; i < used; ++i)
                        track.fName[i] = static_cast<char>(source.readByte());
                    track.fName[used] = 0;
                    nameTaken = true;
                } else if (type == 0x51 && !tempoTaken && length >= 3) {
                    used = 3;
                    const uint32_t tempo = readBigEndian(source, 3);
                    // A tempo of 0 has no meaning and would divide by zero later on.
                    if (tempo != 0) {
                        file.fTempo = static_cast<int32_t>(tempo);
                        tempoTaken = true;
                    }
                } else if (type == 0x58 && !timeSignTaken && length >= 4) {
                    used = 4;
                    for (int32_t& value : file.fTimeSign)
                        value = source.readByte();
                    timeSignTaken = true;
                }
                if (!skipBytes(source, length - used, endPosition))
                    return false;
                break;
            }
            default:  // 0xF4 to 0xFE: no data
                break;
            }
        } else {
            PlugWrap::cMidiEvent event{};
            event.time = static_cast<int32_t>(time);
            event.data1 = source.readByte();
            event.data2 = hasOneDataByte(status) ? 0 : source.readByte();
            if ((status & 0xF0) == 0x90 && event.data2 == 0)
                status = static_cast<uint8_t>(0x80 | (status & 0x0F));
            event.status = status;
            track.fEvents.push_back(event);
            carriedTime = 0;
        }

        if (source.getPosition() >= endPosition)
            return false;
    }
}

int cMidiFile::read(iMidiParserReadStream& source)
{
    static const uint8_t kHeader[8] = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    const int64_t start = source.getPosition();
    for (uint8_t expected : kHeader)
        if (source.readByte() != expected)
            return 2;

    fTimeSign[0] = 4;
    fTimeSign[1] = 2;
    fTimeSign[2] = 24;
    fTimeSign[3] = 8;
    readBigEndian(source, 2);  // format: 0, 1 and 2 are read alike
    const uint32_t trackCount = readBigEndian(source, 2);
    fDivision = static_cast<int32_t>(readBigEndian(source, 2));
    fTempo = 500000;
    if (source.getPosition() != start + 14)
        return 2;  // truncated header

    // A count that the remaining bytes cannot hold is a lie; refuse it before
    // making room for the tracks.
    const int64_t remaining = static_cast<int64_t>(source.getSize()) - source.getPosition();
    if (static_cast<int64_t>(trackCount) * kMinTrackChunkBytes > remaining)
        return 2;
    fTracks.assign(trackCount, cMidiTrack{});

    for (cMidiTrack& track : fTracks) {
        static const uint8_t kChunk[4] = {'M', 'T', 'r', 'k'};
        for (uint8_t expected : kChunk)
            if (source.readByte() != expected)
                return 2;
        track.fName[0] = 0;
        const uint32_t length = readBigEndian(source, 4);
        const int64_t chunkEnd = static_cast<int64_t>(source.getPosition()) + length;
        const int32_t bound = static_cast<int32_t>(std::min<int64_t>(chunkEnd, source.getSize()));
        if (!readMidiTrack(*this, track, source, bound))
            return 2;
        if (source.getPosition() != chunkEnd)
            return 2;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Writing

void writeVariableLength(uint32_t value, iMidiParserWriteStream& sink)
{
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0)
        shift -= 7;
    for (; shift > 0; shift -= 7)
        sink.writeByte(static_cast<uint8_t>(0x80 | ((value >> shift) & 0x7F)));
    sink.writeByte(static_cast<uint8_t>(value & 0x7F));
}

void cMidiTrackEventWriter::write(const PlugWrap::cMidiEvent& event, iMidiParserWriteStream& out)
{
    pendingTime += event.time;
    if (event.status < 0x80 || event.status >= 0xF0)
        return;  // not a channel message; its time stays pending
    writeVariableLength(fileDelta(pendingTime), out);
    if (event.status != runningStatus) {
        out.writeByte(event.status);
        runningStatus = event.status;
    }
    // A data byte with bit 7 set would be read back as a status byte and
    // derail the rest of the track.
    out.writeByte(event.data1 & 0x7F);
    if (!hasOneDataByte(event.status))
        out.writeByte(event.data2 & 0x7F);
    pendingTime = 0;
}

void writeMidiTrackEnd(int32_t endPadding, iMidiParserWriteStream& sink)
{
    // Only the padding follows the last written event: the time of trailing
    // events that were not written is dropped with them.
    writeVariableLength(fileDelta(endPadding), sink);
    sink.writeByte(0xFF);
    sink.writeByte(0x2F);
    sink.writeByte(0x00);
}

int cMidiFile::write(iMidiParserWriteStream* sink, int flags, const char* name) const
{
    if (!sink)
        return 1;
    if (fTracks.size() > 0xFFFF)
        return 1;  // the header cannot count them

    writeText("MThd", *sink);
    writeBigEndian(6, 4, *sink);
    writeBigEndian(fTracks.size() > 1 ? 1 : 0, 2, *sink);
    writeBigEndian(static_cast<uint32_t>(fTracks.size()), 2, *sink);
    writeBigEndian(static_cast<uint32_t>(fDivision) & 0xFFFF, 2, *sink);

    std::vector<uint8_t> body;
    for (size_t t = 0; t < fTracks.size(); ++t) {
        const cMidiTrack& track = fTracks[t];
        body.clear();
        cMidiParserWriteStreamMem out(body);

        if (!(flags & kMidiWriteNoTrackName)) {
            const char* trackName = track.fName;
            size_t length = strnlen(track.fName, sizeof(track.fName) - 1);
            if (t == 0 && (flags & kMidiWriteNameArgument) && name) {
                trackName = name;
                length = std::min<size_t>(std::strlen(name), kMaxFileDelta);
            }
            if (length != 0) {
                out.writeByte(0x00);
                out.writeByte(0xFF);
                out.writeByte(0x03);
                writeVariableLength(static_cast<uint32_t>(length), out);
                for (size_t i = 0; i < length; ++i)
                    out.writeByte(static_cast<uint8_t>(trackName[i]));
            }
        }
        if (!(flags & kMidiWriteNoTempo) && fTempo != 0) {
            static const uint8_t kTempo[4] = {0x00, 0xFF, 0x51, 0x03};
            for (uint8_t b : kTempo)
                out.writeByte(b);
            writeBigEndian(static_cast<uint32_t>(fTempo) & 0xFFFFFF, 3, out);
        }
        if (!(flags & kMidiWriteNoTimeSign) && fTimeSign[0] != 0) {
            static const uint8_t kTimeSign[4] = {0x00, 0xFF, 0x58, 0x04};
            for (uint8_t b : kTimeSign)
                out.writeByte(b);
            for (int32_t value : fTimeSign)
                out.writeByte(static_cast<uint8_t>(value));
        }

        cMidiTrackEventWriter events;
        for (const PlugWrap::cMidiEvent& event : track.fEvents)
            events.write(event, out);
        writeMidiTrackEnd(track.fEndPadding, out);

        writeText("MTrk", *sink);
        writeBigEndian(static_cast<uint32_t>(body.size()), 4, *sink);
        for (uint8_t b : body)
            sink->writeByte(b);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Track operations

void cMidiFile::mergeTracks(uint32_t channelMask, bool dropDuplicates)
{
    if (fTracks.size() < 2)
        return;

    // Tracks due at a tick are taken in track order: a min-heap of (next time,
    // track index) gives that order without scanning every track per tick.
    using Entry = std::pair<int64_t, size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> due;
    std::vector<size_t> cursor(fTracks.size(), 0);
    size_t total = 0;
    for (size_t t = 0; t < fTracks.size(); ++t) {
        const auto& events = fTracks[t].fEvents;
        total += events.size();
        if (!events.empty())
            due.emplace(events[0].time, t);
    }

    cMidiTrack merged;
    std::memcpy(merged.fName, fTracks[0].fName, sizeof(merged.fName));
    merged.fName[sizeof(merged.fName) - 1] = 0;
    merged.fEvents.reserve(total);

    int64_t lastTime = 0;
    uint8_t lastStatus = 0, lastData1 = 0, lastData2 = 0;
    std::vector<size_t> round;
    std::vector<Entry> next;
    while (!due.empty()) {
        const int64_t now = due.top().first;
        round.clear();
        while (!due.empty() && due.top().first == now) {
            round.push_back(due.top().second);
            due.pop();
        }
        next.clear();
        for (size_t t : round) {
            const auto& events = fTracks[t].fEvents;
            size_t& c = cursor[t];
            int64_t time = now;
            while (time == now) {
                const PlugWrap::cMidiEvent& e = events[c];
                if (channelMask & (1u << (e.status & 0x0F))) {
                    const bool duplicate = dropDuplicates && now == lastTime && e.status == lastStatus &&
                                           e.data1 == lastData1 && e.data2 == lastData2;
                    if (!duplicate) {
                        PlugWrap::cMidiEvent out{};
                        out.time = saturate32(now - lastTime);
                        out.status = e.status;
                        out.data1 = e.data1;
                        out.data2 = e.data2;
                        merged.fEvents.push_back(out);
                    }
                    lastTime = now;
                    lastStatus = e.status;
                    lastData1 = e.data1;
                    lastData2 = e.data2;
                }
                if (++c == events.size())
                    break;
                time += events[c].time;
            }
            if (c < events.size())
                next.emplace_back(time, t);
        }
        for (const Entry& entry : next)
            due.push(entry);
    }

    fTracks.clear();
    fTracks.push_back(std::move(merged));
}

void cMidiFile::appendTracks(const cMidiFile& other)
{
    // Counted first: the other file may be this one.
    const size_t count = other.fTracks.size();
    size_t kept = 0;
    for (size_t t = 0; t < count; ++t)
        kept += other.fTracks[t].fEvents.empty() ? 0 : 1;
    fTracks.reserve(fTracks.size() + kept);
    for (size_t t = 0; t < count; ++t)
        if (!other.fTracks[t].fEvents.empty())
            fTracks.push_back(other.fTracks[t]);
}

bool cMidiFile::hasNoteOns() const
{
    for (const cMidiTrack& track : fTracks)
        for (const PlugWrap::cMidiEvent& event : track.fEvents)
            if ((event.status & 0xF0) == 0x90)
                return true;
    return false;
}
