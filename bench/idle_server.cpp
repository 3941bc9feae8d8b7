// A management server for the idle measurement: holds every long poll like a real server would
// (STV_BENCH_HOLD seconds, default 25), answers everything else at once, counts polls.
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Serves on a free loopback port, which it prints for whoever started it, until a GET of /quit
// returns the number of polls and stops it.
int main(int argc, char** argv) {
  int hold = std::getenv("STV_BENCH_HOLD") ? std::atoi(std::getenv("STV_BENCH_HOLD")) : 25;
  httplib::Server server;
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_tcp_nodelay(true);
  std::atomic<long> polls{0};
  server.Post("/api/agent/poll", [&](const httplib::Request& req, httplib::Response& res) {
    polls++;
    if (req.body.find("\"wait\":true") != std::string::npos) {
      // Sleeping in 100 ms steps, 250 of them for a hold of 25 seconds, lets a held poll notice a
      // stopped server and end early.
      for (int i = 0; i < hold * 10 && server.is_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    res.set_content(R"({"computer_name":"Bench Mac","org_name":"Bench Org"})", "application/json");
  });
  // Handlers are tried in the order they were added, so this catch-all must come after the poll
  // route.
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server.Get("/quit", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(polls.load()), "text/plain");
    std::thread([&] { server.stop(); }).detach();
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  // Output to a pipe is buffered and the next call blocks, so without this flush the port would
  // not show.
  std::fflush(stdout);
  server.listen_after_bind();
  (void)argc;
  (void)argv;
  return 0;
}
