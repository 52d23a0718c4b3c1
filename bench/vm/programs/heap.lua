local clock0 = os.clock()
local heap, hn = {}, 0
local function heap_push(v)
  local i = hn
  heap[i] = v
  hn = hn + 1
  while i > 0 do
    local p = (i - 1) // 2
    if heap[p] <= heap[i] then break end
    local t = heap[p]
    heap[p] = heap[i]
    heap[i] = t
    i = p
  end
end
local function heap_pop()
  local top = heap[0]
  hn = hn - 1
  heap[0] = heap[hn]
  local i = 0
  while true do
    local l = i * 2 + 1
    if l >= hn then break end
    local r = l + 1
    local m = l
    if r < hn and heap[r] < heap[l] then m = r end
    if heap[i] <= heap[m] then break end
    local t = heap[m]
    heap[m] = heap[i]
    heap[i] = t
    i = m
  end
  return top
end
local seed = 42.0
local s, bad = 0.0, 0
for round = 0, 5 do
  for k = 0, 49999 do
    seed = (seed * 16807) % 2147483647
    heap_push(seed / 2147483647 * 1000)
  end
  local last = -1
  for k = 0, 49999 do
    local v = heap_pop()
    if v < last then bad = bad + 1 end
    last = v
    s = s + v * (k % 10 + 1)
  end
end
print(bad .. " " .. string.format("%.2f", s))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
