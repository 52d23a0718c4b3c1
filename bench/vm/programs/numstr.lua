local clock0 = os.clock()
-- The runtime's text of a number: whole values as integers, others with two decimals.
local floor, format = math.floor, string.format
local function str(x)
  if x == floor(x) then return format("%d", x) end
  return format("%.2f", x)
end
local s = 0
local line = ""
for i = 0, 99999 do
  local t = str(i) .. ":" .. str(i * 0.37)
  s = s + #t
  line = line .. t .. ";"
  if i % 50 == 49 then
    s = s + #line
    line = ""
  end
end
print(s)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
