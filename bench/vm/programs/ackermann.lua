local clock0 = os.clock()
local function ack(m, n)
  if m == 0 then return n + 1 end
  if n == 0 then return ack(m - 1, 1) end
  return ack(m - 1, ack(m, n - 1))
end
print(ack(3, 8))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
