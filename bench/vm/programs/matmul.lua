local clock0 = os.clock()
local n = 220
local a, b, c = {}, {}, {}
for i = 0, n - 1 do
  a[i], b[i], c[i] = {}, {}, {}
  for j = 0, n - 1 do
    a[i][j] = (i - j) * 0.5
    b[i][j] = (i + j) / n
  end
end
for i = 0, n - 1 do
  for j = 0, n - 1 do
    local s = 0
    for k = 0, n - 1 do s = s + a[i][k] * b[k][j] end
    c[i][j] = s
  end
end
local total = 0
for i = 0, n - 1 do
  for j = 0, n - 1 do total = total + c[i][j] end
end
print(string.format("%.0f", math.floor(total)))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
