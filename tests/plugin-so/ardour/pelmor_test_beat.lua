ardour { ["type"] = "dsp", name = "Pelmor Test Beat", category = "Utility", license = "MIT",
         author = "Pelmor tests", description = [[A fixed drum beat as MIDI: kick, snare, hi-hat at 120 bpm.]] }

function dsp_ioconfig () return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } } end

local rate = 48000
function dsp_init (r) rate = r end

-- One bar of eighths at 120 bpm: note per eighth (0: none).
local kick = { 36, 0, 0, 0, 36, 36, 0, 0 }
local snare = { 0, 0, 38, 0, 0, 0, 38, 0 }

-- The beat follows the transport (silent while it stands), so that two exports of the session
-- get the same notes at the same frames, however long the session ran before each.
function dsp_run (_, _, n_samples)
	assert (type (midiout) == "table")
	if not Session:transport_rolling () then return end
	local pos = Session:transport_sample ()
	local step = rate / 4 -- an eighth at 120 bpm
	local cnt = 1
	local function tx (t, data) midiout[cnt] = { time = t, data = data }; cnt = cnt + 1 end
	for i = 1, n_samples do
		local p = pos + i - 1
		if p % step == 0 then
			local e = (p / step) % 8 + 1
			tx (i, { 0x90, 42, 90 })
			if kick[e] ~= 0 then tx (i, { 0x90, kick[e], 120 }) end
			if snare[e] ~= 0 then tx (i, { 0x90, snare[e], 110 }) end
		elseif p % step == step / 2 then
			tx (i, { 0x80, 42, 0 })
			tx (i, { 0x80, 36, 0 })
			tx (i, { 0x80, 38, 0 })
		end
	end
end
