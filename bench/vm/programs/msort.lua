local clock0 = os.clock()
local n = 200000
local a, tmp = {}, {}
local seed = 42.0
for i = 0, n - 1 do
  seed = (seed * 16807) % 2147483647
  a[i] = seed / 2147483647 * 1000
  tmp[i] = 0
end
local function msort(lo, hi)
  if hi - lo < 2 then return end
  local mid = (lo + hi) // 2
  msort(lo, mid)
  msort(mid, hi)
  local i, j, k = lo, mid, lo
  while i < mid and j < hi do
    if a[i] <= a[j] then
      tmp[k] = a[i]; i = i + 1
    else
      tmp[k] = a[j]; j = j + 1
    end
    k = k + 1
  end
  while i < mid do tmp[k] = a[i]; i = i + 1; k = k + 1 end
  while j < hi do tmp[k] = a[j]; j = j + 1; k = k + 1 end
  table.move(tmp, lo, hi - 1, lo, a)
end
msort(0, n)
local s = 0.0
for k = 0, 199 do s = s + a[k * 1000] * (k + 1) end
print(string.format("%.2f", s))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
