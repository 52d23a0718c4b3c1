local clock0 = os.clock()
sum = 0
i = 0
while i < 5000000 do
  sum = sum + i
  i = i + 1
end
print(string.format("%.0f", sum))
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
