local clock0 = os.clock()
local ps = {}
local seed = 42.0
for k = 0, 1999 do
  seed = (seed * 16807) % 2147483647
  ps[k] = {
    x = seed % 640,
    y = seed % 480,
    vx = (seed % 7 - 3) * 1.25 + 0.5,
    vy = (seed % 9 - 4) * 0.75,
  }
end
for step = 0, 199 do
  for k = 0, 1999 do
    local p = ps[k]
    p.x = p.x + p.vx
    p.y = p.y + p.vy
    if p.x < 0 or p.x > 640 then p.vx = -p.vx end
    if p.y < 0 or p.y > 480 then p.vy = -p.vy end
  end
end
local s = 0.0
for k = 0, 1999 do s = s + ps[k].x end
print(string.format("%.0f", math.floor(s)))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
