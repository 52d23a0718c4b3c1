local clock0 = os.clock()
local a = {}
local i = 0.0
while i < 100000 do
  a[math.tointeger(i)] = i
  i = i + 1
end
print(a[99999])
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
