local clock0 = os.clock()
local t = {}
function t.add1(x) return x + 1 end
local s = 0
local i = 0
while i < 1000000 do
  s = t.add1(s)
  i = i + 1
end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
