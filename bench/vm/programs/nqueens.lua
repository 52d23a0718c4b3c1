local clock0 = os.clock()
local cols, diag1, diag2 = {}, {}, {}
local function solve(row, n)
  if row == n then return 1 end
  local count = 0
  for c = 0, n - 1 do
    if cols[c] == 0 and diag1[row + c] == 0 and diag2[row - c + n] == 0 then
      cols[c] = 1
      diag1[row + c] = 1
      diag2[row - c + n] = 1
      count = count + solve(row + 1, n)
      cols[c] = 0
      diag1[row + c] = 0
      diag2[row - c + n] = 0
    end
  end
  return count
end
local n = 10
local total = 0
for r = 0, 23 do
  for i = 0, n * 2 - 1 do cols[i] = 0; diag1[i] = 0; diag2[i] = 0 end
  total = total + solve(0, n)
end
print(total)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
