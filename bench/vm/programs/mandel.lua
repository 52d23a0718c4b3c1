local clock0 = os.clock()
local w, h, total = 640, 480, 0
for py = 0, h - 1 do
  for px = 0, w - 1 do
    local cr = px * 3 / w - 2
    local ci = py * 2 / h - 1
    local zr, zi, n = 0.0, 0.0, 0
    while n < 100 and zr * zr + zi * zi < 4 do
      local t = zr * zr - zi * zi + cr
      zi = 2 * zr * zi + ci
      zr = t
      n = n + 1
    end
    total = total + n
  end
end
print(total)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
