local clock0 = os.clock()
local o = { x = 0.0 }
local i = 0.0
while i < 5000000 do
  o.x = o.x + 1
  i = i + 1
end
print(string.format("%.0f", o.x))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
