local clock0 = os.clock()
state = "idle"
energy = 50
score = 0
ticks = 0
for i = 0, 3999999 do
  local input = i % 11
  local s = state
  if s == "idle" then
    if input > 7 and energy > 20 then state = "run"
    elseif input == 3 or input == 5 then state = "jump"
    else energy = energy + 2 end
  elseif s == "run" then
    energy = energy - 3
    score = score + 2
    if energy < 10 or input == 0 then state = "idle"
    elseif input == 4 and energy > 30 then state = "jump" end
  elseif s == "jump" then
    score = score + 5
    energy = energy - 1
    if input % 2 == 0 or energy <= 0 then state = "fall" end
  elseif s == "fall" then
    ticks = ticks + 1
    if ticks % 3 == 0 and not (input == 9) then state = "idle" end
  else
    state = "idle"
  end
  if energy > 100 then energy = 100 end
end
print(score + energy + ticks + #state)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
