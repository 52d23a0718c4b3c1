local clock0 = os.clock()
local n = 9
local perm1, perm, count = {}, {}, {}
for i = 0, n - 1 do perm1[i] = i; perm[i] = 0; count[i] = 0 end
local maxflips, checksum, permcount, r = 0, 0, 0, n
local done = false
while not done do
  while r ~= 1 do count[r - 1] = r; r = r - 1 end
  for i = 0, n - 1 do perm[i] = perm1[i] end
  local flips = 0
  local k = perm[0]
  while k ~= 0 do
    local lo, hi = 0, k
    while lo < hi do
      local t = perm[lo]
      perm[lo] = perm[hi]
      perm[hi] = t
      lo = lo + 1
      hi = hi - 1
    end
    flips = flips + 1
    k = perm[0]
  end
  if flips > maxflips then maxflips = flips end
  if permcount % 2 == 0 then checksum = checksum + flips else checksum = checksum - flips end
  while true do
    if r == n then done = true; break end
    local p0 = perm1[0]
    for i = 0, r - 1 do perm1[i] = perm1[i + 1] end
    perm1[r] = p0
    count[r] = count[r] - 1
    if count[r] > 0 then break end
    r = r + 1
  end
  permcount = permcount + 1
end
print(checksum * 1000 + maxflips)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
