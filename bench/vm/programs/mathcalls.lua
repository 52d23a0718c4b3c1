local clock0 = os.clock()
local s = 0
local floor, sqrt, abs = math.floor, math.sqrt, math.abs
for i = 0, 999999 do s = s + floor(sqrt(i)) + abs(-i) end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
