local clock0 = os.clock()
local base = "The quick brown Fox 12 jumps over 345 lazy dogs, and 6789 more! "
local t = ""
for k = 0, 39 do t = t .. base end
local n = #t
local words, digits, spaces, others = 0, 0, 0, 0
for r = 0, 1099 do
  local inword = false
  for k = 1, n do
    local c = string.byte(string.sub(t, k, k))
    if (c >= 97 and c <= 122) or (c >= 65 and c <= 90) then
      if not inword then words = words + 1; inword = true end
    else
      inword = false
      if c >= 48 and c <= 57 then digits = digits + 1
      elseif c == 32 then spaces = spaces + 1
      else others = others + 1 end
    end
  end
end
print(words + digits * 3 + spaces * 5 + others * 7)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
