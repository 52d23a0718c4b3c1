local a = {}
local i = 0.0
while i < 100000 do
  a[math.tointeger(i)] = i
  i = i + 1
end
print(a[99999])
