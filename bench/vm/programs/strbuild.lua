local clock0 = os.clock()
local total = 0
for i = 0, 299999 do
  local s = string.rep("ab-", i % 5 + 3)
  local u = string.upper(s)
  local r = (string.gsub(u, "%-", "_x"))
  local l = string.lower(r) .. tostring(i % 10)
  local p = string.find(l, "xa", 1, true) or 0
  local c = string.sub(l, p + 2, p + 2 + 4 - 1)
  total = total + (#l + p * 3 + (string.find(c, "b", 1, true) or 0))
end
print(total)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
