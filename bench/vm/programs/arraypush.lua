local clock0 = os.clock()
local a = {}
local i = 0
while i < 1000000 do table.insert(a, i); i = i + 1 end
local s = 0
i = 0
while i < #a do s = s + a[i + 1]; i = i + 1 end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
