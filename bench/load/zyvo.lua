-- wrk script for the zyvo server. ZYVO_BENCH_MODE=infer (the default) POSTs one Open Inference
-- Protocol request per call to the path given on the wrk command line; ZYVO_BENCH_MODE=live sends
-- plain GETs. ZYVO_BENCH_BODY replaces the request body, ZYVO_BENCH_BODY_FILE names a file that
-- holds it (for bodies too large for the environment). At the end one line is printed:
--   RESULT rps=<requests per second> p50_ms=<median> p99_ms=<99th percentile> errors=<count>
local mode = os.getenv("ZYVO_BENCH_MODE") or "infer"

if mode == "infer" then
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  local file = os.getenv("ZYVO_BENCH_BODY_FILE")
  if file and file ~= "" then
    local f = assert(io.open(file, "rb"))
    wrk.body = f:read("*a")
    f:close()
  end
  wrk.body = wrk.body or os.getenv("ZYVO_BENCH_BODY") or
    '{"inputs":[{"name":"features","datatype":"FP32","shape":[1,4],"data":[5.9,3.0,4.2,1.5]}]}'
end

done = function(summary, latency, requests)
  local errors = summary.errors
  local failed = errors.connect + errors.read + errors.write + errors.status + errors.timeout
  io.write(string.format("RESULT rps=%.0f p50_ms=%.3f p99_ms=%.3f errors=%d\n",
                         summary.requests / (summary.duration / 1e6),
                         latency:percentile(50) / 1000, latency:percentile(99) / 1000, failed))
end
