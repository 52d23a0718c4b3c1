local clock0 = os.clock()
local function A(i, j) return 1 / ((i + j) * (i + j + 1) / 2 + i + 1) end
local function mul_av(u, n)
  local v = {}
  for i = 0, n - 1 do
    local s = 0
    for j = 0, n - 1 do s = s + A(i, j) * u[j] end
    v[i] = s
  end
  return v
end
local function mul_atv(u, n)
  local v = {}
  for i = 0, n - 1 do
    local s = 0
    for j = 0, n - 1 do s = s + A(j, i) * u[j] end
    v[i] = s
  end
  return v
end
local function mul_atav(u, n) return mul_atv(mul_av(u, n), n) end
local n = 360
local u, v = {}, nil
for i = 0, n - 1 do u[i] = 1 end
for k = 0, 9 do
  v = mul_atav(u, n)
  u = mul_atav(v, n)
end
local vbv, vv = 0, 0
for i = 0, n - 1 do
  vbv = vbv + u[i] * v[i]
  vv = vv + v[i] * v[i]
end
print(string.format("%.0f", math.floor(math.sqrt(vbv / vv) * 1000000000)))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
