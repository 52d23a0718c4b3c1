local clock0 = os.clock()
local o = { sum = 0, i = 0 }
function o:run()
  while self.i < 5000000 do
    self.sum = self.sum + self.i
    self.i = self.i + 1
  end
end
o:run()
print(string.format("%.0f", o.sum))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
