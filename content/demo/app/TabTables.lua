-- The kit's tab-separated tables ("kit.txt", "Sampler.txt"): a line starting with ";" is a
-- comment, a line starting with "---" ends a section, and each section is a header row and
-- its data rows. Boot.lua and GUIBoot.lua read them with INCLUDE("TabTables.lua").
local tables = {}

function tables.splitTabs(line)
    local cells = {}
    for cell in string.gmatch(line .. "\t", "([^\t]*)\t") do
        cells[#cells + 1] = cell
    end
    return cells
end

-- sections[k] = { header = cells or nil, rows = { cells, ... } }
function tables.sections(text)
    local sections = { { rows = {} } }
    for line in string.gmatch(text, "[^\r\n]+") do
        if string.sub(line, 1, 3) == "---" then
            sections[#sections + 1] = { rows = {} }
        elseif string.sub(line, 1, 1) ~= ";" and string.find(line, "%S") then
            local section = sections[#sections]
            local cells = tables.splitTabs(line)
            if section.header == nil then
                section.header = cells
            else
                section.rows[#section.rows + 1] = cells
            end
        end
    end
    return sections
end

return tables
