#include "apps/cli/metrics.h"

#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <stdexcept>

namespace qel::cli {

void MetricsScrape::Counter(const std::string& name, const std::string& help, double value, const Labels& labels) {
  Add(name, help, true, value, labels);
}

void MetricsScrape::Gauge(const std::string& name, const std::string& help, double value, const Labels& labels) {
  Add(name, help, false, value, labels);
}

void MetricsScrape::Add(const std::string& name, const std::string& help, bool counter, double value,
                        const Labels& labels) {
  auto family = std::find_if(FFamilies.begin(), FFamilies.end(), [&](const auto& f) { return f.name == name; });
  if (family == FFamilies.end()) {
    family = FFamilies.insert(FFamilies.end(), prometheus::MetricFamily{});
    family->name = name;
    family->help = help;
    family->type = counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
  }
  prometheus::ClientMetric metric;
  for (const auto& [key, text] : labels) metric.label.push_back({key, text});
  if (counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family->metric.push_back(std::move(metric));
}

class MetricsEndpoint::Collector : public prometheus::Collectable {
 public:
  explicit Collector(CollectFn collect) : FCollect(std::move(collect)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families;
    MetricsScrape scrape(families);
    FCollect(scrape);
    return families;
  }

 private:
  CollectFn FCollect;
};

void MetricsEndpoint::CheckAddress(const Endpoint& address) {
  constexpr unsigned kCivetWebIPv6 = 8;  // mg_check_feature's bit for IPv6
  if (address.ipv6 && mg_check_feature(kCivetWebIPv6) == 0)
    throw UsageError("--metrics " + address.Text() + ": this build's HTTP server (CivetWeb) listens on IPv4 only",
                     "give an IPv4 ADDR:PORT, for example 127.0.0.1:9478");
}

MetricsEndpoint::MetricsEndpoint(const Endpoint& address, CollectFn collect)
    : FCollector(std::make_shared<Collector>(std::move(collect))), FAddress(address) {
  CheckAddress(address);
  try {
    // Several scrapers at once, and none can hold a thread longer than kRequestTimeoutMs:
    // a client that sends its request slowly (or never) is cut off then.
    FExposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", address.Text(),                              //
        "num_threads", std::to_string(kThreads),                        //
        "request_timeout_ms", std::to_string(kRequestTimeoutMs),        //
        "keep_alive_timeout_ms", std::to_string(kRequestTimeoutMs),     //
        "linger_timeout_ms", "0",                                       //
        "listen_backlog", "1024",                                       //
        "connection_queue", "1024"});
  } catch (const std::exception& e) {
    throw UsageError("--metrics " + address.Text() + ": cannot listen (" + e.what() + ")",
                     "give a free ADDR:PORT; port 0 picks one");
  }
  FExposer->RegisterCollectable(FCollector);
  const auto ports = FExposer->GetListeningPorts();
  if (!ports.empty()) FAddress.port = ports.front();
}

MetricsEndpoint::~MetricsEndpoint() = default;

std::string MetricsEndpoint::Address() const { return AddressText(FAddress.host, FAddress.port); }

}  // namespace qel::cli
