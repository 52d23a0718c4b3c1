local clock0 = os.clock()
local abs, min, max, sqrt = math.abs, math.min, math.max, math.sqrt
local function clamp(v, lo, hi)
  if v < lo then return lo elseif v > hi then return hi end
  return v
end
local n, seed = 2000, 7.0
local x, y, vx, vy = {}, {}, {}, {}
for i = 0, n - 1 do
  seed = (seed * 16807) % 2147483647
  x[i] = seed % 640
  seed = (seed * 16807) % 2147483647
  y[i] = seed % 240
  vx[i] = (seed % 11 - 5) * 0.5
  vy[i] = (seed % 7 - 3) * 0.25
end
local e = 0
for step = 0, 599 do
  for i = 0, n - 1 do
    vy[i] = vy[i] + 0.25
    x[i] = x[i] + vx[i]
    y[i] = y[i] + vy[i]
    if y[i] > 480 then
      y[i] = 480
      vy[i] = -abs(vy[i]) * 0.8
    end
    if x[i] < 0 or x[i] > 640 then vx[i] = -vx[i] end
    x[i] = clamp(x[i], 0, 640)
    local sp = sqrt(vx[i] * vx[i] + vy[i] * vy[i])
    if sp > 12 then
      vx[i] = vx[i] * 12 / sp
      vy[i] = vy[i] * 12 / sp
    end
    vx[i] = max(min(vx[i], 6), -6)
    e = e + (abs(vx[i]) + abs(vy[i]))
  end
end
local s = 0
for i = 0, n - 1 do s = s + x[i] + y[i] end
print(string.format("%.0f", math.floor(s + e)))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
