local clock0 = os.clock()
local abs, min, max, floor, sqrt = math.abs, math.min, math.max, math.floor, math.sqrt
local function clamp(v, lo, hi)
  if v < lo then return lo elseif v > hi then return hi end
  return v
end
local s = 0
for i = 0, 299999 do
  local x = i % 1000 - 500
  s = s + abs(x) + min(x, 100) + max(x, -100) + clamp(x, -50, 50) + floor(sqrt(i)) + floor(x / 7)
end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
