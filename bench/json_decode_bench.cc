// JSON answer decoding: the CPU time per byte of the reader the REST calls
// use (UTF-8 and escape repairs, the skipping of deep values, Boost.JSON's
// parser and the record's handler), on answers in memory read 16 KiB at a
// time as from a response. Shallow answers show what the pass that takes out
// deep values costs; the deep ones show that nesting of any depth under a key
// nobody reads is skipped in time linear in its size.

#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "brellix/records.h"

namespace {

using tovane::brellix::exchangeResponse;
using tovane::brellix::FieldsOf;
using tovane::brellix::listWorkspacesPage;
namespace json = tovane::json;

constexpr std::size_t kMiB = std::size_t{1} << 20;

/// A list page of `items` workspaces with a few keys nobody reads.
std::string ListPage(std::size_t items) {
  std::string body = R"({"items":[)";
  for (std::size_t i = 0; i < items; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"ws-)" + std::to_string(i) + R"(","uri":"ws-)" + std::to_string(i) +
            R"(.sandbox.example.dev","state":"running","labels":{"team":"core","tier":2},)"
            R"("createdAt":"2024-05-01T12:00:00Z","ports":[22,443,8080]})";
  }
  return body + R"(],"nextPageCursor":"c+ &=/100"})";
}

/// An exchange answer whose token follows `bytes` of `unit` repeated under
/// an ignored key, as `{"x":[unit,unit,…],"token":"t"}`.
std::string Padded(const std::string& unit, std::size_t bytes) {
  std::string body = R"({"x":[)";
  while (body.size() < bytes) body += unit + ",";
  body.back() = ']';
  return body + R"(,"token":"t"})";
}

/// An exchange answer whose token follows `levels` of nested arrays.
std::string Deep(std::size_t levels) {
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"token":"t"})";
}

void DecodeList(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    listWorkspacesPage page;
    if (json::DecodeDocument(body, FieldsOf(page))) state.SkipWithError("refused");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void DecodeExchange(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    exchangeResponse r;
    if (json::DecodeFirstValue(body, FieldsOf(r))) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ListPage1000Items(benchmark::State& state) {
  static const std::string body = ListPage(1000);
  DecodeList(state, body);
}
BENCHMARK(BM_ListPage1000Items);

void BM_Exchange4MiBOfZerosIgnored(benchmark::State& state) {
  static const std::string body = Padded("0", 4 * kMiB);
  DecodeExchange(state, body);
}
BENCHMARK(BM_Exchange4MiBOfZerosIgnored);

void BM_Exchange4MiBOfSmallObjectsIgnored(benchmark::State& state) {
  static const std::string body = Padded(R"({"a":[1,{"b":"c"}],"d":null})", 4 * kMiB);
  DecodeExchange(state, body);
}
BENCHMARK(BM_Exchange4MiBOfSmallObjectsIgnored);

void BM_Exchange500Levels(benchmark::State& state) {
  static const std::string body = Deep(500);
  DecodeExchange(state, body);
}
BENCHMARK(BM_Exchange500Levels);

void BM_ExchangeDeepNestingIgnored(benchmark::State& state) {
  const std::string body = Deep(static_cast<std::size_t>(state.range(0)));
  DecodeExchange(state, body);
}
BENCHMARK(BM_ExchangeDeepNestingIgnored)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 22);

}  // namespace

BENCHMARK_MAIN();
