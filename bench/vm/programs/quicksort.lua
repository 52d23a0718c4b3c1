local clock0 = os.clock()
local n = 30000
local a = {}
local seed = 42.0
for i = 0, n - 1 do
  seed = (seed * 16807) % 2147483647
  a[i] = seed % 100000
end
local function qs(lo, hi)
  if lo >= hi then return end
  local pivot = a[hi]
  local i = lo
  for j = lo, hi - 1 do
    if a[j] < pivot then
      a[i], a[j] = a[j], a[i]
      i = i + 1
    end
  end
  a[hi] = a[i]
  a[i] = pivot
  qs(lo, i - 1)
  qs(i + 1, hi)
end
qs(0, n - 1)
local s = 0.0
for k = 0, 29 do s = s + a[k * 1000] * (k + 1) end
print(string.format("%.0f", s))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
