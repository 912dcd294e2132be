-- Run by ardour7-lua: opens the session (PELMOR_ARDOUR_DIR), plays it until the plug-in sounds,
-- then exports the session range as 32-bit float WAV into PELMOR_ARDOUR_OUT.
-- Ardour does not tell a VST2 plug-in that it exports, so the plug-in plays what it has then:
-- the session plays first, in real time, until the master shows the beat (the kit is in).
io.stdout:setvbuf ("line")
local dir, out = os.getenv ("PELMOR_ARDOUR_DIR"), os.getenv ("PELMOR_ARDOUR_OUT")
assert (dir and out, "PELMOR_ARDOUR_DIR or PELMOR_ARDOUR_OUT is not set")
local preset = os.getenv ("PELMOR_ARDOUR_PRESET")
assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no dummy backend")
assert (load_session (dir, "pelmor"), "the session did not load")
local track = Session:route_by_name ("Drums")
assert (not track:isnil (), "no track Drums")
assert (track:nth_plugin (1):display_name () == "Brontal 2", "the plug-in did not load")

-- The master's level now (its peak meter holds a peak for a while, so that polling sees it).
local meter = Session:master_out ():peak_meter ()
local function loudest ()
	local peak = -math.huge
	for c = 0, 1 do peak = math.max (peak, meter:meter_level (c, ARDOUR.MeterType.MeterPeak)) end
	return peak
end
local function waitFor (what, limit)
	local waited = 0
	while not what () and waited < limit do sleep (0.1); waited = waited + 0.1 end
	return waited
end
-- The beat script plays a tom from 30 s on: its samples are not the beat's, so the export still
-- plays the beat's from their first alternative, as a first export after loading does.
Session:request_locate (30 * Session:nominal_sample_rate (), false, ARDOUR.LocateTransportDisposition.MustRoll,
	ARDOUR.TransportRequestSource.TRS_UI)
local waited = waitFor (function () return loudest () >= -30 end, 120)
local heard = loudest ()
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
print (string.format ("played %.1f s before the plug-in sounded (%.1f dBFS)", waited, heard))
assert (heard >= -30, "the plug-in stayed silent")
assert (waitFor (function () return not Session:transport_rolling () end, 30) < 30, "the transport did not stop")
-- (The export starts from the plug-in's state after the tom: two exports that played the tom
-- for different times are the same, so none of the tom reaches the exported range.)

local export = Session:simple_export ()
export:set_folder (out)
export:set_name ("ardour")
export:set_range (Session:current_start_sample (), Session:current_end_sample ())
assert (export:set_preset (preset), "no export preset " .. tostring (preset))
assert (export:check_outputs (), "nothing to export")
assert (export:run_export (), "the export failed")
print ("exported: " .. out)
export = nil
meter, track = nil, nil
collectgarbage ()
close_session ()
