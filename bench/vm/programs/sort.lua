local clock0 = os.clock()
local n = 3000
local a = {}
local seed = 42.0
for i = 0, n - 1 do
  seed = (seed * 16807) % 2147483647
  a[i] = seed % 1000
end
for i = 1, n - 1 do
  local key = a[i]
  local j = i - 1
  while j >= 0 and a[j] > key do
    a[j + 1] = a[j]
    j = j - 1
  end
  a[j + 1] = key
end
print(string.format("%.0f", a[0] * 1000000 + a[1500] * 1000 + a[2999]))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
