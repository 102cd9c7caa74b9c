-- wrk script: rotates "/scan/<ip>", "/debug/<ip>" and "/dump/hotcache" with the API key
-- header, over a fixed set of addresses (half listed, half unknown), and counts answers
-- that wrk itself would take for successes: refused keys and loading answers.
--   wrk ... -s rest.lua URL -- KEY ADDRESSES
-- Counters are globals: the done() hook reads them from each thread with thread:get.
key, addresses = "", 500
counter, refused, loading, answers = 0, 0, 0, 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

function init(args)
  key = args[1] or ""
  addresses = tonumber(args[2] or "500")
  counter = id * 7919
  wrk.headers["X-Auth-Token"] = key
end

local function address(n)
  local half = math.floor(addresses / 2)
  local k = n % addresses
  if k < half then
    return string.format("198.51.%d.%d", 100 + math.floor(k / 250), 1 + k % 250)
  end
  k = k - half
  return string.format("203.0.%d.%d", 113 + math.floor(k / 250), 1 + k % 250)
end

function request()
  counter = counter + 1
  local kind = counter % 3
  if kind == 0 then
    return wrk.format("GET", "/scan/" .. address(counter) .. ":443")
  elseif kind == 1 then
    return wrk.format("GET", "/debug/" .. address(counter))
  end
  return wrk.format("GET", "/dump/hotcache")
end

function response(status, headers, body)
  answers = answers + 1
  if body:find("Authentication API Key Required", 1, true) then refused = refused + 1 end
  if body:find("LOADING_DATABASE", 1, true) then loading = loading + 1 end
end

function done(summary, latency, requests)
  local r, l, a = 0, 0, 0
  for _, t in ipairs(threads) do
    r = r + t:get("refused")
    l = l + t:get("loading")
    a = a + t:get("answers")
  end
  local e = summary.errors
  io.write(string.format("requests=%d\n", summary.requests))
  io.write(string.format("seconds=%.3f\n", summary.duration / 1e6))
  io.write(string.format("rps=%.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50_ms=%.2f\n", latency:percentile(50) / 1000))
  io.write(string.format("p99_ms=%.2f\n", latency:percentile(99) / 1000))
  io.write(string.format("max_ms=%.2f\n", latency.max / 1000))
  io.write(string.format("non2xx=%d\n", e.status))
  io.write(string.format("socket_errors=%d\n", e.connect + e.read + e.write + e.timeout))
  io.write(string.format("err_connect=%d\nerr_read=%d\nerr_write=%d\nerr_timeout=%d\n",
    e.connect, e.read, e.write, e.timeout))
  io.write(string.format("answers_seen=%d\nkey_refused=%d\nloading_answers=%d\n", a, r, l))
end
