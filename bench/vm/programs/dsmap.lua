local clock0 = os.clock()
local m = {}
local i = 0
while i < 300000 do m[i] = i * 2; i = i + 1 end
local s = 0
i = 0
while i < 300000 do s = s + m[i]; i = i + 1 end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
