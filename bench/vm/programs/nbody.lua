local clock0 = os.clock()
local x, y, z, vx, vy, vz, m = {}, {}, {}, {}, {}, {}, {}
local init = {
  {0, 0, 0, 0, 0, 0, 39.47841760435743},
  {4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.037},
  {8.34, 4.12, -0.40, -1.01, 1.82, 0.008, 0.011},
  {12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017},
  {15.37, -25.91, 0.179, 0.979, 0.594, -0.034, 0.002},
}
local n = 5
for i = 0, n - 1 do
  local b = init[i + 1]
  x[i], y[i], z[i], vx[i], vy[i], vz[i], m[i] = b[1] + 0.0, b[2] + 0.0, b[3] + 0.0, b[4] + 0.0, b[5] + 0.0, b[6] + 0.0, b[7]
end
local sqrt = math.sqrt
local step = 0
while step < 100000 do
  local i = 0
  while i < n do
    local j = i + 1
    while j < n do
      local dx, dy, dz = x[i] - x[j], y[i] - y[j], z[i] - z[j]
      local d2 = dx * dx + dy * dy + dz * dz
      local mag = 0.01 / (d2 * sqrt(d2))
      local mi, mj = m[i] * mag, m[j] * mag
      vx[i] = vx[i] - dx * mj
      vy[i] = vy[i] - dy * mj
      vz[i] = vz[i] - dz * mj
      vx[j] = vx[j] + dx * mi
      vy[j] = vy[j] + dy * mi
      vz[j] = vz[j] + dz * mi
      j = j + 1
    end
    i = i + 1
  end
  i = 0
  while i < n do
    x[i] = x[i] + 0.01 * vx[i]
    y[i] = y[i] + 0.01 * vy[i]
    z[i] = z[i] + 0.01 * vz[i]
    i = i + 1
  end
  step = step + 1
end
local e = 0.0
for i = 0, n - 1 do
  e = e + 0.5 * m[i] * (vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i])
end
print(string.format("%.0f", math.floor(e * 1000000000)))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
