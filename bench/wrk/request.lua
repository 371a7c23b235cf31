-- One request shape per run, from the environment: BENCH_BODY set means a JSON POST with it;
-- BENCH_BODY_FILE, the same with that file's content (for bodies too large for the environment).
local body = os.getenv("BENCH_BODY")
local file = os.getenv("BENCH_BODY_FILE")
if file ~= nil and file ~= "" then
  local f = assert(io.open(file, "rb"))
  body = f:read("*a")
  f:close()
end
if body ~= nil and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

-- One machine-readable line; latencies in microseconds.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT rps=%.1f p50=%d p90=%d p99=%d requests=%d errors=%d non2xx=%d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    summary.requests, e.connect + e.read + e.write + e.timeout, e.status))
end
