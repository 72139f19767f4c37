// The station's front panel in a browser: an HTTP server (cpp-httplib) on its own threads serves
// the page's static files, takes the page's requests, checks them at once (a bad one gets a clear
// error and never reaches the simulation) and queues them; the simulation's thread carries them
// out on its turn and publishes what the panel shows, which the page receives as Server-Sent
// Events.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "listen_address.h"
#include "live_front_end.h"
#include "scenario.h"

namespace evse {

using WebAddress = sim::ListenAddress;

inline WebAddress parse_web_address(const std::string& text) {
  return sim::parse_listen_address(text, "--web");
}

class WebPanel final : public LiveFrontEnd {
 public:
  // Listens at once; throws std::runtime_error when the address cannot be used.
  explicit WebPanel(const WebAddress& address);
  ~WebPanel() override;
  WebPanel(const WebPanel&) = delete;
  WebPanel& operator=(const WebPanel&) = delete;

  std::string url() const;
  void turn(LiveSession& session) override;

 private:
  struct SerialBytes {
    std::string bytes;
  };
  struct Speed {
    double times;
  };
  using Request = std::variant<Action, SerialBytes, Speed>;
  struct Cursor {
    uint64_t version = 0;
    uint64_t serial = 0;
  };

  void add_routes();
  void enqueue(Request request);
  bool stream(Cursor& cursor, httplib::DataSink& sink);
  void publish(LiveSession& session);
  // `status` as of a snapshot taken after the request came.
  std::string fresh_status();

  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mutex_;  // guards what both sides touch, below
  std::condition_variable changed_;
  std::deque<Request> inbox_;
  std::string state_ = "{}";  // the latest snapshot, as JSON
  std::string status_;        // the same as the terminal's `status` prints it
  uint64_t version_ = 0;
  std::string serial_;        // the station's latest output, as the console shows it
  uint64_t serial_base_ = 0;  // how much output came before serial_
  int streams_ = 0;
  bool stopping_ = false;

  // The simulation's thread only.
  size_t forwarded_ = 0;
  std::chrono::steady_clock::time_point published_{};
};

}  // namespace evse
