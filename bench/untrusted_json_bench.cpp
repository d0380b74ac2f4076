// Parsing hostile JSON from outside: an MCP line with 100,000 keys or 70,000 nested brackets
// is refused by the bounded parser, and an object at the key bound is parsed side by side with
// the JSON library's own ordered parser (which searches an object's keys one by one).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ground/untrusted_json.h"
#include "mcp/jsonrpc.h"

namespace {

std::string tool_call_with_keys(int keys) {
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_dictations","arguments":{)";
  for (int i = 0; i < keys; ++i) {
    if (i) line += ',';
    line += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return line + "}}}";
}

void BM_McpLineRefused_100000Keys(benchmark::State& state) {
  const std::string line = tool_call_with_keys(100000);
  for (auto _ : state) benchmark::DoNotOptimize(sorv_lib::mcp::parse_message(line));
}
BENCHMARK(BM_McpLineRefused_100000Keys)->Unit(benchmark::kMillisecond);

void BM_McpLineRefused_70000Brackets(benchmark::State& state) {
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                           std::string(70000, '[') + std::string(70000, ']') + "}";
  for (auto _ : state) benchmark::DoNotOptimize(sorv_lib::mcp::parse_message(line));
}
BENCHMARK(BM_McpLineRefused_70000Brackets)->Unit(benchmark::kMillisecond);

void BM_BoundedOrdered_Keys(benchmark::State& state) {
  const std::string line = tool_call_with_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sorv_lib::parse_untrusted_ordered_json(line));
}
BENCHMARK(BM_BoundedOrdered_Keys)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LibraryOrdered_Keys(benchmark::State& state) {
  const std::string line = tool_call_with_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(line));
}
BENCHMARK(BM_LibraryOrdered_Keys)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
