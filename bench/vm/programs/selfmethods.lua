local clock0 = os.clock()
local o = { counter = 0, acc = 0 }
function o:step(i)
  self.counter = self.counter + 1
  self.acc = (self.acc + i * 3) % 1000003
end
for i = 0, 999999 do o:step(i) end
print(o.counter + o.acc)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
