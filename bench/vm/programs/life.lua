local clock0 = os.clock()
local w, h, seed = 64, 48, 42.0
local g, nxt = {}, {}
for y = 0, h - 1 do
  g[y], nxt[y] = {}, {}
  for x = 0, w - 1 do
    seed = (seed * 16807) % 2147483647
    if seed % 3 == 0 then g[y][x] = 1 else g[y][x] = 0 end
    nxt[y][x] = 0
  end
end
for gen = 0, 169 do
  for y = 0, h - 1 do
    for x = 0, w - 1 do
      local c = g[y][x]
      local n = 0
      for dy = -1, 1 do
        for dx = -1, 1 do
          if dx ~= 0 or dy ~= 0 then
            n = n + g[(y + dy + h) % h][(x + dx + w) % w]
          end
        end
      end
      local v = 0
      if n == 3 then v = 1 elseif n == 2 and c == 1 then v = 1 end
      nxt[y][x] = v
    end
  end
  for y = 0, h - 1 do
    for x = 0, w - 1 do g[y][x] = nxt[y][x] end
  end
end
local n = 0
for y = 0, h - 1 do
  for x = 0, w - 1 do n = n + g[y][x] end
end
print(n)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
