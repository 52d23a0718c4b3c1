local clock0 = os.clock()
local l = {}
local i = 0
while i < 500000 do l[#l + 1] = i; i = i + 1 end
local s = 0
i = 0
while i < 500000 do s = s + l[i + 1]; i = i + 1 end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
