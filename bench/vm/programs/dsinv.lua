local clock0 = os.clock()
local l = { [0] = "sword", "shield", "potion", "arrow", "gem", "key", "map", "rope" }
local m = {}
for k = 0, 7 do m[l[k]] = 0 end
for r = 0, 700000 do
  for k = 0, 7 do
    local nm = l[(k + r) % 8]
    m[nm] = m[nm] + k % 3 + 1
    if m[nm] > 1000 then m[nm] = m[nm] - 1000 end
  end
end
local total = 0
for k = 0, 7 do total = total + m[l[k]] end
print(total)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
