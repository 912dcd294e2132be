-- The demo drum instrument's graph: the groove player and the drum sampler on the MIDI input, every kit piece's
-- close microphone through its own panner into the mix beside the overhead and room pairs,
-- the master gain, and the 18 host channels:
--   Mix (2), Kick, Snare, HiHat, Tom 1-3 (from the highest), Tom 4, Crash, Ride, Extra,
--   Overhead (2), Room (2), Bus (2).
-- Tom 4, Extra and Bus have no source in this kit and stay silent. The gain rows come from
-- Boot.lua, which has run before this script.

-- Kit piece slot -> its close port on the sampler (one mono port each).
local closePorts = { "Kick", "Snare", "HiHat", "TomLow", "TomMid", "TomHigh", "Crash", "Ride" }

-- The groove player ("Groove_" rows, set up by Boot.lua) passes the host's MIDI through and
-- adds the groove in its slot 1 while "Groove Play" is on, in time with the host. The host
-- parameter keeps its state, so the player's own rows stay out of it.
-- MIDI from the host is first mapped to the instrument's note layout ("EKitMap.csv", the key
-- map from Boot.lua): General MIDI and an electronic drum kit's notes and hi-hat pedal. MIDI
-- on channel 16 is in that layout already and passes unchanged, as do the grooves the player
-- adds after the map.
-- The tables the kit plays without (the e-kit map, the mix effects, the room reverb) are left out
-- when they cannot be read (a share that stopped answering): the kit plays, the log says which,
-- and one alert at the end of the script tells the user. The exit signal ("the process exits")
-- is no unreadable table: it stops the script.
local leftOut = {}
local function optionalTable(name, without, what)
    local ok, text = pcall(getTextResource, "app", name, true)
    if ok then
        return text
    end
    local reason = tostring(text)
    if string.find(reason, "the process exits", 1, true) then
        error(text, 0)
    end
    cpp:trace("Warning! AudioBoot: " .. name .. " could not be read, " .. without .. ": " .. reason, true)
    leftOut[#leftOut + 1] = { name = name, what = what, reason = reason }
    return nil
end

local function tellWhatWasLeftOut()
    if #leftOut == 0 then
        return
    end
    local lines, reasons = {}, {}
    for _, entry in ipairs(leftOut) do
        lines[#lines + 1] = "- " .. entry.what .. " (" .. entry.name .. ")"
        reasons[#reasons + 1] = entry.name .. ": " .. entry.reason
    end
    cpp:alert("Some of the instrument's files could not be read (a disk or network share that stopped "
        .. "answering?), so it plays without:\r\n" .. table.concat(lines, "\r\n")
        .. "\r\n\r\nIts settings in the project are kept. Open the instrument again once the files answer "
        .. "to bring these back.\r\n\r\n Error information:\r\n\r\n" .. table.concat(reasons, "\r\n"))
end

local eKitMap = optionalTable("EKitMap.csv", "the host's MIDI reaches the kit unmapped",
    "the e-kit note map: General MIDI and e-kit notes play as if in the instrument's own layout")
if eKitMap ~= nil then
    proc("createBlock", "EKit", "cMidiFilterMap", eKitMap, "EKit_")
    proc("connect", "inMidi", "EKit.inMidi")
end
proc("createBlock", "Groove", "cMidiPlayer", "", "Groove_", false)
proc("connect", eKitMap ~= nil and "EKit.outMidi" or "inMidi", "Groove.inMidi")

local conf = getTextResource("app", "Sampler.txt", true)
proc("createBlock", "Drums", "cTqSampler", conf, "Drums_", false)
proc("connect", "Groove.outMidi", "Drums.inMidi")

-- The mix: panned close microphones and the two pairs, summed at the master's input. Every
-- piece peaks near full scale on its own, so the sum gets 6 dB of headroom ("Mix_Trim").
proc("createBlock", "Master", "cGain", "#2:Master_Gain*Mix_Trim", "Master_")
for _, slot in ipairs(closePorts) do
    local panner = "Pan" .. slot
    proc("createBlock", panner, "cMonoToStereo", "Pan_" .. slot .. "_L,Pan_" .. slot .. "_R", panner .. "_")
    proc("connect", "Drums." .. slot, panner .. ".inMono")
    proc("connect", panner .. ".out", "Master.in")
end
-- An echo on the snare: a send from its panned close microphone ("Snare Echo" is the send level)
-- into a ping-pong delay in time with the host, whose echoes join the mix.
proc("createBlock", "SnareSend", "cGain", "#2:Snare Echo", "SnareSend_")
proc("connect", "PanSnare.out", "SnareSend.in")
proc("createBlock", "SnareEcho", "cDelay", "", "SnareEcho_")
proc("connect", "SnareSend.out", "SnareEcho.in")
proc("connect", "SnareEcho.out", "Master.in")
-- The overhead pair reaches the mix through a stereo width ("Overhead Width": 50 % leaves it
-- as recorded); its own host channels stay as recorded.
proc("createBlock", "Overhead", "cGain", "#2:Overhead_Gain", "Overhead_")
proc("connect", "Drums.Overheads", "Overhead.in")
proc("createBlock", "OverheadWidth", "cStereoWidth", "", "OverheadWidth_")
proc("connect", "Overhead.out", "OverheadWidth.in")
proc("connect", "OverheadWidth.out", "Master.in")
proc("createBlock", "Room", "cGain", "#2:Room_Gain", "Room_")
proc("connect", "Drums.Room", "Room.in")
proc("connect", "Room.out", "Master.in")

-- The mix bus inserts ("MixFX.txt": a low cut, a compressor and a limiter on the host parameters
-- "Mix Low Cut", "Mix Compressor" and "Mix Limiter"), then a recorder, which keeps takes of the
-- mix for the user interface ("MixRec_Recording", or "MixRec_AutoRecord" to record while notes
-- arrive).
local mixFX = optionalTable("MixFX.txt", "the mix plays without its bus inserts",
    "the mix bus inserts: Mix Low Cut, Mix Compressor and Mix Limiter do nothing")
local roomVerb = optionalTable("RoomVerb.txt", "the mix plays without the room reverb",
    "the room reverb: Room Reverb does nothing")
if mixFX ~= nil then
    proc("createBlock", "MixFX", "cPlugChain", mixFX, "MixFX_")
    proc("connect", "Master.out", "MixFX.in")
end
-- A room reverb on a send from the mix ("RoomVerb.txt"), returned ahead of the bus inserts; the
-- host parameter "Room Reverb" is the send level.
if roomVerb ~= nil then
    proc("createBlock", "RoomSend", "cGain", "#2:Room Reverb", "RoomSend_")
    proc("connect", "Master.out", "RoomSend.in")
    proc("createBlock", "RoomVerb", "cPlugChain", roomVerb, "RoomVerb_")
    proc("connect", "RoomSend.out", "RoomVerb.in")
    if mixFX ~= nil then
        proc("connect", "RoomVerb.out", "MixFX.in")
    end
end
proc("createBlock", "MixRecorder", "cAudioRecorder", "", "MixRec_")
if mixFX ~= nil then
    proc("connect", "MixFX.out", "MixRecorder.in")
else
    proc("connect", "Master.out", "MixRecorder.in")
    if roomVerb ~= nil then
        proc("connect", "RoomVerb.out", "MixRecorder.in")
    end
end

-- The host channels, one merger input per channel group, in channel order; each sounding
-- group passes a peak meter ("Meter<name>_MeasuredPeakL"/"R", measured while the window is open).
local outputs = {
    { 2, "MixRecorder.out", "Mix" },
    { 1, "Drums.Kick", "Kick" },
    { 1, "Drums.Snare", "Snare" },
    { 1, "Drums.HiHat", "HiHat" },
    { 1, "Drums.TomHigh", "Tom1" },
    { 1, "Drums.TomMid", "Tom2" },
    { 1, "Drums.TomLow", "Tom3" },
    { 1, nil },              -- Tom 4
    { 1, "Drums.Crash", "Crash" },
    { 1, "Drums.Ride", "Ride" },
    { 1, nil },              -- Extra
    { 2, "Overhead.out", "Overhead" },
    { 2, "Room.out", "Room" },
    { 2, nil },              -- Bus
}
local counts = {}
for i, output in ipairs(outputs) do
    counts[i] = output[1]
end
proc("createBlock", "Out", "cMerge", table.concat(counts, ","), "Out_")
for i, output in ipairs(outputs) do
    if output[2] ~= nil then
        local meter = "Meter" .. output[3]
        proc("createBlock", meter, "cPeakMeasure", output[1] == 1 and "mono" or "", meter .. "_")
        proc("connect", output[2], meter .. ".in")
        proc("connect", meter .. ".out", string.format("Out.i%02d", i - 1))
    end
end
proc("connect", "Out.out", "outAudio")

tellWhatWasLeftOut()
