// URL splitting: every service URL, referer and outgoing call target passes through it.
#include <benchmark/benchmark.h>

#include <string>

#include "tessel/util/urlutil/url.h"

namespace {

// 100 bytes with a port, a percent-escaped path and a query with "+" and escapes.
const std::string kUrl =
    "https://shop.example.com:8443/catalog/items%20new/"
    "view.php?id=12345&q=blue+shirt&ref=%2Fhome&lang=de";

void BM_UrlSplit(benchmark::State& state) {
  for (auto _ : state) {
    tessel::urlutil::URL u(kUrl);
    benchmark::DoNotOptimize(u);
  }
  state.SetLabel(std::to_string(kUrl.size()) + " bytes");
}
BENCHMARK(BM_UrlSplit);

// A plain URL with nothing to decode: the split allocates only for the text itself.
void BM_UrlSplitPlain(benchmark::State& state) {
  const std::string url = "http://www.example.com/wp-content/themes/twentytwentythree/style.css";
  for (auto _ : state) {
    tessel::urlutil::URL u(url);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UrlSplitPlain);

}  // namespace
