local clock0 = os.clock()
local m = {}
local size = 0
for i = 0, 1499999 do
  local key = "word" .. (i % 997) .. "_" .. (i % 3)
  local sc = (i * 7) % 13
  if m[key] ~= nil then
    m[key] = m[key] + sc
  else
    m[key] = sc
    size = size + 1
  end
end
local total = 0
for j = 0, 996 do
  for k = 0, 2 do
    total = total + m["word" .. j .. "_" .. k] * (j + 1)
  end
end
print(size .. " " .. total)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
