// The server's metrics over HTTP in Prometheus' text exposition format: prometheus-cpp's
// Exposer serves /metrics (over CivetWeb) and its serializer writes the text; the program
// only says which values there are, read at every scrape.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/cli/cli_support.h"

namespace prometheus {
class Exposer;
struct MetricFamily;
}  // namespace prometheus

namespace qel::cli {

// Collects one scrape's values: a family per name, one sample per set of labels.
class MetricsScrape {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  explicit MetricsScrape(std::vector<prometheus::MetricFamily>& families) : FFamilies(families) {}
  void Counter(const std::string& name, const std::string& help, double value, const Labels& labels = {});
  void Gauge(const std::string& name, const std::string& help, double value, const Labels& labels = {});

 private:
  void Add(const std::string& name, const std::string& help, bool counter, double value, const Labels& labels);
  std::vector<prometheus::MetricFamily>& FFamilies;
};

class MetricsEndpoint {
 public:
  using CollectFn = std::function<void(MetricsScrape&)>;
  // Threads serving scrapes, and the most time a request may take to arrive.
  static constexpr int kThreads = 4;
  static constexpr int kRequestTimeoutMs = 3000;
  // Listens on address (port 0: any free port); collect runs on the HTTP server's threads
  // at every scrape. Throws UsageError when the address cannot be bound.
  MetricsEndpoint(const Endpoint& address, CollectFn collect);
  // Throws UsageError when this build cannot listen on address (IPv6 where CivetWeb has none).
  static void CheckAddress(const Endpoint& address);
  ~MetricsEndpoint();
  // The address listened on, with the port actually bound ("127.0.0.1:9100").
  std::string Address() const;

 private:
  class Collector;
  std::shared_ptr<Collector> FCollector;
  std::unique_ptr<prometheus::Exposer> FExposer;
  Endpoint FAddress;
};

}  // namespace qel::cli
