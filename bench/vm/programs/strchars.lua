local clock0 = os.clock()
local t = ""
for k = 0, 1999 do t = t .. string.char(k % 26 + 97) end
local s = 0
for r = 0, 499 do
  for k = 1, 2000 do s = s + string.byte(string.sub(t, k, k)) end
end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
