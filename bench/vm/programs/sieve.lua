local clock0 = os.clock()
local n = 1000000
local a = {}
local i = 0
while i < n do a[i] = 1; i = i + 1 end
i = 2
while i * i < n do
  if a[i] == 1 then
    local j = i * i
    while j < n do a[j] = 0; j = j + i end
  end
  i = i + 1
end
local c = 0
i = 2
while i < n do c = c + a[i]; i = i + 1 end
print(c)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
