local clock0 = os.clock()
local s = 0.0
local i = 0.0
while i < 10000000 do
  s = s + i * 2 - 1
  i = i + 1
end
print(string.format("%.0f", s))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
