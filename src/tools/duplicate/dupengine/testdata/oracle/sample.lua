-- A module.
local M = {}

--[[ A long
comment ]]
function M.add(a, b)
  if a == nil or not b then
    return 0
  end
  local s = [[long
string]]
  return a + b * 2, "x\n"
end

return M

local t = { name = "x", [1] = 'one', nested = { 1, 2, 3 } }
for k, v in pairs(t) do
  print(k .. "=" .. tostring(v), #t)
end
