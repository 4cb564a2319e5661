// Cost of the transfer executor's bookkeeping: adding and removing transfers in batches up to
// 4096 slots, beside plain curl_multi_add_handle / curl_multi_remove_handle on the same handles,
// and the cost of delivering finished transfers through posted calls. Prints nanoseconds per item.
//
//   bench_http_executor            full run
//   bench_http_executor --smoke    a few repetitions (also KORIDU_BENCH_SMOKE=1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/BenchSupport.h"
#include "http/HttpRequestExecutor.h"
#include "core/DelayedExecutor.h"

namespace {

using bench::NanosSince;
using bench::Watch;

std::vector<boost::shared_ptr<CURL>> Handles(size_t n) {
    std::vector<boost::shared_ptr<CURL>> handles;
    for (size_t i = 0; i < n; ++i) handles.emplace_back(curl_easy_init(), curl_easy_cleanup);
    return handles;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    const int repeats = smoke ? 2 : 20;
    curl_global_init(CURL_GLOBAL_ALL);
    printf("%-8s %18s %18s %18s %18s\n", "batch", "exe add+rm ns", "multi add+rm ns", "exe deliver ns",
           "remove-by-id ns");
    for (size_t batch : {16u, 64u, 256u, 1024u, 4096u}) {
        std::vector<boost::shared_ptr<CURL>> handles = Handles(batch);
        double exeNs = 0, multiNs = 0, deliverNs = 0, removeNs = 0;
        for (int r = 0; r < repeats; ++r) {
            {
                ipcam::CCurlHttpRequestExe executor;
                std::vector<int> ids;
                auto start = Watch::now();
                for (auto& h : handles) ids.push_back(executor.AddRequest(h, [](CURLcode) { return false; }));
                for (int id : ids) executor.RemoveRequest(id);
                exeNs += NanosSince(start);
            }
            {
                CURLM* multi = curl_multi_init();
                auto start = Watch::now();
                for (auto& h : handles) curl_multi_add_handle(multi, h.get());
                for (auto& h : handles) curl_multi_remove_handle(multi, h.get());
                multiNs += NanosSince(start);
                curl_multi_cleanup(multi);
            }
            {
                // Handles without a URL end at the first perform: the whole road of a finished
                // transfer (message, posted call, slot lookup, completion).
                ipcam::CCurlHttpRequestExe executor;
                size_t done = 0;
                for (auto& h : handles) executor.AddRequest(h, [&done](CURLcode) { return ++done, false; });
                auto start = Watch::now();
                while (done < handles.size()) {
                    executor.Perform();
                    GetDelayedExecutor()->RunPosted();
                }
                deliverNs += NanosSince(start);
            }
            {
                ipcam::CCurlHttpRequestExe executor;
                std::vector<int> ids;
                for (auto& h : handles) ids.push_back(executor.AddRequest(h, [](CURLcode) { return false; }));
                auto start = Watch::now();
                for (auto it = ids.rbegin(); it != ids.rend(); ++it) executor.RemoveRequest(*it);
                removeNs += NanosSince(start);
            }
        }
        double n = static_cast<double>(batch) * repeats;
        printf("%-8zu %18.0f %18.0f %18.0f %18.0f\n", batch, exeNs / n, multiNs / n, deliverNs / n, removeNs / n);
    }
    curl_global_cleanup();
    return 0;
}
