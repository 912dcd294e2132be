-- Run by ardour7-lua: opens the session (PELMOR_ARDOUR_DIR), waits until the plug-in's log
-- (in the folder PELMOR_ARDOUR_LOGS) says that its kit is in, then exports the session range as
-- 32-bit float WAV into PELMOR_ARDOUR_OUT.
-- Ardour does not tell a VST2 plug-in that it exports, so the plug-in plays what it has then.
-- Nothing plays before the export (the beat follows the transport): every export starts from
-- the kit as loaded, each drum's alternates from their first.
io.stdout:setvbuf ("line")
local dir, out, logs = os.getenv ("PELMOR_ARDOUR_DIR"), os.getenv ("PELMOR_ARDOUR_OUT"), os.getenv ("PELMOR_ARDOUR_LOGS")
assert (dir and out and logs, "PELMOR_ARDOUR_DIR, PELMOR_ARDOUR_OUT or PELMOR_ARDOUR_LOGS is not set")
local preset = os.getenv ("PELMOR_ARDOUR_PRESET")
assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no dummy backend")
assert (load_session (dir, "pelmor"), "the session did not load")
local track = Session:route_by_name ("Drums")
assert (not track:isnil (), "no track Drums")
assert (track:nth_plugin (1):display_name () == "Brontal 2", "the plug-in did not load")

-- The test empties the log folder before it starts this process: every log there is this
-- process's. The plug-in's line, once its kit is in: "cPelmorInstance: the kit is in (...)".
local function kitLine ()
	local list = io.popen ("ls -1 '" .. logs:gsub ("'", "'\\''") .. "' 2>/dev/null")
	local names = list:read ("*a")
	list:close ()
	for name in names:gmatch ("[^\n]+") do
		local file = io.open (logs .. "/" .. name, "rb")
		if file then
			local text = file:read ("*a")
			file:close ()
			local line = text:match ("[^\r\n]*the kit is in %([^\r\n]*")
			if line then return line end
		end
	end
	return nil
end
local limit, waited, line = 120, 0, kitLine ()
while not line and waited < limit do
	sleep (0.1)
	waited = waited + 0.1
	line = kitLine ()
end
assert (line, string.format ("the plug-in's log did not say that the kit is in within %d s", limit))
print (string.format ("kit in after %.1f s of waiting: %s", waited, line))

local export = Session:simple_export ()
export:set_folder (out)
export:set_name ("ardour")
export:set_range (Session:current_start_sample (), Session:current_end_sample ())
assert (export:set_preset (preset), "no export preset " .. tostring (preset))
assert (export:check_outputs (), "nothing to export")
assert (export:run_export (), "the export failed")
print ("exported: " .. out)
export = nil
track = nil
collectgarbage ()
close_session ()
