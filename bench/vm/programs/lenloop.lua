local clock0 = os.clock()
local a = {}
for i = 0, 999 do a[i + 1] = i end
local s = 0
for r = 1, 3000 do
  local i = 0
  while i < #a do s = s + a[i + 1]; i = i + 1 end
end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
