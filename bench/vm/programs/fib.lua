local clock0 = os.clock()
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
print(fib(27))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
