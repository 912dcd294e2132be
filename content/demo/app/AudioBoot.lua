-- The demo drum instrument's graph: the drum sampler on the MIDI input, every kit piece's
-- close microphone through its own panner into the mix beside the overhead and room pairs,
-- the master gain, and the 18 host channels:
--   Mix (2), Kick, Snare, HiHat, Tom 1-3, Tom 4, Flex 1 (crash), Flex 2 (ride), Flex 3,
--   Overhead (2), Room (2), Bus (2).
-- Tom 4, Flex 3 and Bus have no source in this kit and stay silent. The gain rows come from
-- Boot.lua, which has run before this script.

-- Kit piece slot -> its close port on the sampler (one mono port each).
local closePorts = { "Kick", "Snare", "HiHat", "TomLow", "TomMid", "TomHigh", "Crash", "Ride" }

local conf = getTextResource("app", "Sampler.txt", true)
proc("createBlock", "Drums", "cTqSampler", conf, "Drums_", false)
proc("connect", "inMidi", "Drums.inMidi")

-- The mix: panned close microphones and the two pairs, summed at the master's input. Every
-- piece peaks near full scale on its own, so the sum gets 6 dB of headroom ("Mix_Trim").
proc("createBlock", "Master", "cGain", "#2:Master_Gain*Mix_Trim", "Master_")
for _, slot in ipairs(closePorts) do
    local panner = "Pan" .. slot
    proc("createBlock", panner, "cMonoToStereo", "Pan_" .. slot .. "_L,Pan_" .. slot .. "_R", panner .. "_")
    proc("connect", "Drums." .. slot, panner .. ".inMono")
    proc("connect", panner .. ".out", "Master.in")
end
proc("createBlock", "Overhead", "cGain", "#2:Overhead_Gain", "Overhead_")
proc("connect", "Drums.Overheads", "Overhead.in")
proc("connect", "Overhead.out", "Master.in")
proc("createBlock", "Room", "cGain", "#2:Room_Gain", "Room_")
proc("connect", "Drums.Room", "Room.in")
proc("connect", "Room.out", "Master.in")

-- The host channels, one merger input per channel group, in channel order.
local outputs = {
    { 2, "Master.out" },     -- Mix
    { 1, "Drums.Kick" },
    { 1, "Drums.Snare" },
    { 1, "Drums.HiHat" },
    { 1, "Drums.TomLow" },   -- Tom 1
    { 1, "Drums.TomMid" },   -- Tom 2
    { 1, "Drums.TomHigh" },  -- Tom 3
    { 1, nil },              -- Tom 4
    { 1, "Drums.Crash" },    -- Flex 1
    { 1, "Drums.Ride" },     -- Flex 2
    { 1, nil },              -- Flex 3
    { 2, "Overhead.out" },
    { 2, "Room.out" },
    { 2, nil },              -- Bus
}
local counts = {}
for i, output in ipairs(outputs) do
    counts[i] = output[1]
end
proc("createBlock", "Out", "cMerge", table.concat(counts, ","), "Out_")
for i, output in ipairs(outputs) do
    if output[2] ~= nil then
        proc("connect", output[2], string.format("Out.i%02d", i - 1))
    end
end
proc("connect", "Out.out", "outAudio")
