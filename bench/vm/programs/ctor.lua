local clock0 = os.clock()
local Mover = {}
Mover.__index = Mover
function Mover.bounce(self, limit)
  if self.x > limit then self.x = self.x - limit; self.hits = self.hits + 1 end
end
function Mover.new(x, speed)
  local o = setmetatable({ x = x, speed = speed, hits = 0 }, Mover)
  o.step = function(self, dt) self.x = self.x + self.speed * dt; return self.x end
  return o
end
local total, hits = 0, 0
local movers = {}
for r = 0, 3999 do
  for k = 0, 49 do movers[k] = Mover.new(k, k % 7 + 1) end
  for t = 0, 9 do
    for k = 0, 49 do
      local m = movers[k]
      total = total + m:step(2)
      m:bounce(100)
    end
  end
  for k = 0, 49 do hits = hits + movers[k].hits end
end
print(total + hits * 1000)
io.stderr:write(string.format("seconds=%.6f\n", os.clock() - clock0))
