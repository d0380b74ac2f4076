// Session serialisation and the access-token e-mail claim (read on every token store).
#include <benchmark/benchmark.h>

#include "ground/text.h"
#include "auth/session_store.h"

namespace {

// Each iteration serialises the same four filled fields; the 900-character access value makes the
// token the largest part of the JSON produced.
void BM_SessionToJson(benchmark::State& state) {
  sorv_lib::StoredSession s;
  s.access = std::string(900, 'a');
  s.refresh = "refresh-token";
  s.email = "someone@example.com";
  s.password = "hunter2";
  for (auto _ : state) benchmark::DoNotOptimize(sorv_lib::session_to_json(s));
}
BENCHMARK(BM_SessionToJson);

void BM_TokenEmailClaim(benchmark::State& state) {
  // Only the middle part is built here, as base64 of a JSON payload whose e-mail has mixed case.
  std::string token =
      "eyJhbGciOiJIUzI1NiJ9." +
      sorv_lib::base64_encode(R"({"sub":"123","email":"Someone@Example.com","exp":1700000000})") +
      ".signature";
  // DoNotOptimize keeps the returned claim, so the call is not optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(sorv_lib::token_email_claim(token));
}
BENCHMARK(BM_TokenEmailClaim);

}  // namespace
