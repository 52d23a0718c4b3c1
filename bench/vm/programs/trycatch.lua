local clock0 = os.clock()
local function check(i)
  if i % 10 == 0 then error("bad", 0) end
  return i % 7
end
local sum, caught = 0, 0
for i = 0, 2999999 do
  local ok, r = pcall(check, i)
  if ok then sum = sum + (r + 1)
  else caught = caught + 1; sum = sum + #r end
end
print(sum + caught)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
