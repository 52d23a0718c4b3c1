local clock0 = os.clock()
local a = {}
for i = 0, 999 do a[i] = 0 end
for i = 0, 2999999 do
  local k = i % 1000
  a[k] = a[k] + i
end
print(a[7])
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
