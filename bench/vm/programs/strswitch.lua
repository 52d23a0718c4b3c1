local clock0 = os.clock()
local names = { [0] = "idle", "walk", "run", "jump", "fall", "attack" }
local c0, c1, c2, c3, c4, c5 = 0, 0, 0, 0, 0, 0
for i = 0, 2000002 do
  local t = names[i % 6]
  if t == "idle" then c0 = c0 + 1
  elseif t == "walk" then c1 = c1 + 1
  elseif t == "run" then c2 = c2 + 1
  elseif t == "jump" then c3 = c3 + 1
  elseif t == "fall" then c4 = c4 + 1
  else c5 = c5 + 1 end
end
print(c0 + 2 * c1 + 3 * c2 + 4 * c3 + 5 * c4 + 6 * c5)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
