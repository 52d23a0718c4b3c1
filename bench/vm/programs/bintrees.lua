local clock0 = os.clock()
local function make(d)
  if d == 0 then return { left = false, right = false } end
  return { left = make(d - 1), right = make(d - 1) }
end
local function check(t)
  if not t.left then return 1 end
  return 1 + check(t.left) + check(t.right)
end
local total = 0
for i = 0, 39 do
  local t = make(14)
  total = total + check(t)
end
print(total)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
