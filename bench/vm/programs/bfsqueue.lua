local clock0 = os.clock()
local w, h = 120, 120
local dxs = { [0] = 1, -1, 0, 0 }
local dys = { [0] = 0, 0, 1, -1 }
local wall, dist, queue = {}, {}, {}
for y = 0, h - 1 do
  for x = 0, w - 1 do wall[y * w + x] = (x * 7 + y * 13) % 11 == 5 end
end
local reached, total = 0, 0
for round = 0, 99 do
  for k = 0, w * h - 1 do dist[k] = -1 end
  dist[0] = 0
  local head, tail = 0, 0
  queue[tail] = 0; tail = tail + 1
  while head < tail do
    local c = queue[head]; head = head + 1
    local cx, cy = c % w, c // w
    local d = dist[c] + 1
    for dir = 0, 3 do
      local nx, ny = cx + dxs[dir], cy + dys[dir]
      if nx >= 0 and nx < w and ny >= 0 and ny < h then
        local n = ny * w + nx
        if dist[n] == -1 and not wall[n] then
          dist[n] = d
          queue[tail] = n; tail = tail + 1
        end
      end
    end
  end
  for k = 0, w * h - 1 do
    if dist[k] >= 0 then reached = reached + 1; total = total + dist[k] end
  end
end
print(reached .. " " .. total)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
