local clock0 = os.clock()
local s, a = 0, {}
for i = 0, 299 do
  local row = {}
  a[i] = row
  for j = 0, 299 do row[j] = i + j end
end
for i = 0, 299 do for j = 0, 299 do s = s + a[i][j] end end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
