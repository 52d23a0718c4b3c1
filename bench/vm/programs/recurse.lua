local clock0 = os.clock()
local function f(n)
  if n < 1 then return 0 end
  local a = n - 1
  local b = f(a)
  return b + n
end
local s = 0
for i = 0, 1999 do s = s + f(1000) end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
