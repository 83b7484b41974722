// The collection service inside the test machine: takes events at 127.0.0.1:PORT as the real
// service does (413 for a body over the limit) and keeps each in DIR, numbered in the order it
// came, for the scenarios to read: the body as N.json and its message, decoded, as N.message
// (the machine's shell has no JSON reader).
//
// usage: system_collector PORT DIR
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/collector.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: system_collector PORT DIR\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];
  std::atomic<int> count = 0;
  httplib::Server server;
  server.set_payload_max_length(64 << 20);
  server.Post(R"(/api/(\d+)/store/)", [&](const httplib::Request& req, httplib::Response& res) {
    const bool fits = req.body.size() <= testing_support::kMaxEventBytes;
    const std::string name = dir + "/" + std::to_string(++count);
    auto keep = [&](const std::string& suffix, const std::string& text) {
      std::ofstream(name + ".part", std::ios::binary) << text;
      std::rename((name + ".part").c_str(), (name + suffix).c_str());
    };
    // The body last: a scenario counts bodies, then reads their messages.
    const auto event = nlohmann::json::parse(req.body, nullptr, false);
    if (fits && event.is_object() && event.contains("message") && event["message"].is_string()) {
      keep(".message", event["message"].get<std::string>());
    }
    keep(fits ? ".json" : ".413", req.body);
    res.status = fits ? 200 : 413;
    res.set_content(R"({"id":"0123456789abcdef0123456789abcdef"})", "application/json");
  });
  if (!server.listen("127.0.0.1", port)) {
    std::perror("system_collector: listen");
    return 1;
  }
}
