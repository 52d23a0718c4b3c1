local clock0 = os.clock()
local s = 0.0
local i = 0.0
while i < 1000000 do
  local o = { x = i, y = i * 2 }
  s = s + (o.x + o.y)
  i = i + 1
end
print(string.format("%.0f", s))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
