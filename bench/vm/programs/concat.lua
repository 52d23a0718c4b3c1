local clock0 = os.clock()
local s = ""
local i = 0
while i < 20000 do
  s = s .. "x"
  i = i + 1
end
print("done")
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
