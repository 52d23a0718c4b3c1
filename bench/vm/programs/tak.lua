local clock0 = os.clock()
local function tak(x, y, z)
  if y < x then return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)) end
  return z
end
print(tak(24, 16, 8))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
