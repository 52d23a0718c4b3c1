local clock0 = os.clock()
local s = 0
for _ = 1, 3000000 do s = s + 3 end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
