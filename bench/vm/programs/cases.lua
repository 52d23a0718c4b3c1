local clock0 = os.clock()
local s = 0
for i = 0, 2999999 do
  local v = i % 7
  if v == 0 then s = s + 1
  elseif v == 1 then s = s + 3
  elseif v == 2 then s = s - 2
  elseif v == 3 then s = s + 5
  else s = (s * 2) % 1009 end
end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
