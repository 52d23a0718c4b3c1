local clock0 = os.clock()
local parts = {}
for k = 0, 63 do
  parts[k] = { px = k, py = k * 2, vx = k % 5 - 2, vy = k % 3 + 1, life = 100 }
end
local sum = 0
for r = 0, 49999 do
  for k = 0, 63 do
    local p = parts[k]
    p.px = p.px + p.vx
    p.py = p.py + p.vy
    if p.px < 0 or p.px > 640 then p.vx = -p.vx end
    if p.py > 480 then p.py = p.py - 480; p.life = p.life - 1 end
    sum = sum + (p.px + p.py)
  end
end
for k = 0, 63 do sum = sum + parts[k].life end
print(sum)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
