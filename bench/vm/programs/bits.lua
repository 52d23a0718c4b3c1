local clock0 = os.clock()
local s = 0
for i = 0, 2999999 do s = ((s ~ (i << 3)) & 1048575) + i % 7 end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
