local clock0 = os.clock()
local function step(a, b) return (a + b) % 1000003 end
local s = 0.0
local i = 0.0
while i < 3000000 do
  s = step(s, i)
  i = i + 1
end
print(string.format("%.0f", s))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
