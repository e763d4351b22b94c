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
