/*
 * Serves the panel's pages and API over HTTP from the server's threads, while the simulation side
 * calls turn(). Handlers check a request and queue it in inbox_; turn() carries the queue out and
 * publishes a snapshot, which the state, status and event handlers read. The session is touched
 * only in turn() and publish(), never by a handler. What both sides share (inbox, snapshot texts,
 * version, serial text, stream count, stop flag) is used under mutex_, and changed_ wakes those
 * who wait for a new version.
 */
#include "web_panel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "live_console.h"
#include "live_session.h"
#include "station_panel.h"
#include "web_assets.h"

namespace evse {
namespace {

using namespace std::chrono_literals;

constexpr int kMostStreams = 4;  // each open page holds one of the server's threads
// A page that falls further behind than this loses the oldest serial text.
constexpr size_t kSerialKept = 16 * 1024;
constexpr size_t kMostSerialBytes = 256;
constexpr size_t kMostTagLength = 32;
constexpr auto kPublishEvery = 50ms;

// The station's bytes as a console shows them: text and line ends, the rest as \xHH.
std::string console_text(uint8_t byte) {
  if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
    return std::string(1, static_cast<char>(byte));
  }
  // Dropped, so that CR LF shows as one line end.
  if (byte == '\r') {
    return "";
  }
  // The output stays plain ASCII, which matters later: the JSON library throws on text that is not
  // valid UTF-8, and serial_ may be cut at any character.
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", byte);
  return hex;
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Letters are wrapped in strings because the JSON library would store a bare char as a number. The
// state is null while none is adopted, and hz and duty are absent while there is no period.
nlohmann::json gun_json(const GunPanel& g) {
  nlohmann::json gun = {{"vehicle", std::string(1, g.vehicle)},
                        {"state", g.state ? nlohmann::json(std::string(1, "ABCD"[*g.state]))
                                          : nlohmann::json(nullptr)},
                        {"pwm", g.pwm_on},
                        {"relay", g.relay_closed ? "closed" : "open"},
                        {"light", colours(g.light)},
                        {"lightText", g.light_text},
                        {"stop", g.stop_pressed},
                        {"pilotFault", g.pilot_fault},
                        {"authorized", g.authorization.authorized},
                        {"stopRecorded", g.authorization.stop_recorded},
                        {"pilotHigh", g.pilot_high},
                        {"pilotLow", g.pilot_low}};
  if (g.period) {
    gun["hz"] = g.period->hz;
    gun["duty"] = g.period->percent;
  }
  return gun;
}

}  // namespace

// Binding happens here and not on the thread, so a failure reaches the caller as an exception and
// url() knows the real port at once. Routes are in place before the thread starts to listen.
WebPanel::WebPanel(const WebAddress& address) : host_(address.host) {
  server_.set_payload_max_length(4096);
  add_routes();
  // Port 0 lets the system choose a free one; a failed bind of either kind ends as a value the
  // check below rejects.
  port_ = address.port == 0
              ? server_.bind_to_any_port(address.host)
              : (server_.bind_to_port(address.host, address.port) ? address.port : -1);
  if (port_ <= 0) {
    throw std::runtime_error("cannot listen on " + address.host + ":" +
                             std::to_string(address.port) +
                             " (in use, or not an address of this machine)");
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

WebPanel::~WebPanel() {
  {
    // The flag is set under the lock so that a waiter cannot miss it between its test and its
    // sleep. Waking the streams before stop() and join() lets them end now rather than after their
    // two seconds.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
  thread_.join();
}

std::string WebPanel::url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/";
}

// Only queues; an "ok" sent after this means the request was accepted, not that it has been
// carried out.
void WebPanel::enqueue(Request request) {
  const std::lock_guard lock(mutex_);
  inbox_.push_back(std::move(request));
}

void WebPanel::add_routes() {
  for (const WebAsset& asset : web_assets()) {
    const std::string path = asset.path == "/index.html" ? "/" : std::string(asset.path);
    server_.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(asset.body), std::string(asset.content_type));
    });
  }
  server_.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    const std::lock_guard lock(mutex_);
    // Version 0 means nothing has been published, so state_ holds no JSON yet.
    if (version_ == 0) {
      return refuse(res, 503, "the station is starting; try again");
    }
    res.set_content(state_, "application/json");
  });
  server_.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string text = req.body;
    if (text.find_first_of("\r\n") != std::string::npos) {
      return refuse(res, 400, "one command per request");
    }
    try {
      // Queries are answered here and do not pass through the inbox.
      if (const auto query = console_query(text)) {
        res.set_content(*query == ConsoleQuery::Help ? live_help() : fresh_status(),
                        "text/plain; charset=utf-8");
        return;
      }
      // Parsed on the server's thread, so that a mistake goes back to the page that made it as a
      // 400 and only valid actions reach the simulation.
      const auto command = parse_command(text);
      const auto* action = std::get_if<Action>(&command);
      if (action == nullptr) {
        return refuse(res, 400, text + ": expectations belong in a scenario or the terminal");
      }
      if (std::holds_alternative<EndAction>(*action)) {
        return refuse(res, 400, "the panel does not end the simulator; the terminal does");
      }
      enqueue(*action);
      res.set_content("ok\n", "text/plain");
    } catch (const ScenarioError& error) {
      refuse(res, 400, text + ": " + error.what());
    }
  });
  server_.Post("/api/serial", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty() || req.body.size() > kMostSerialBytes) {
      return refuse(res, 400, "send 1 to " + std::to_string(kMostSerialBytes) + " bytes at a time");
    }
    enqueue(SerialBytes{req.body});
    res.set_content("ok\n", "text/plain");
  });
  server_.Post("/api/rfid", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string& tag = req.body;
    // Lets through 0x21 to 0x7E, which leaves out the space, control characters and all bytes
    // beyond ASCII.
    const bool printable = std::all_of(tag.begin(), tag.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (tag.empty() || tag.size() > kMostTagLength || !printable) {
      return refuse(res, 400,
                    "a tag is 1 to " + std::to_string(kMostTagLength) +
                        " printable characters without spaces");
    }
    enqueue(Action{RfidAction{tag}});
    res.set_content("ok\n", "text/plain");
  });
  server_.Post("/api/speed", [this](const httplib::Request& req, httplib::Response& res) {
    const auto times = parse_speed(req.body);
    if (!times) {
      return refuse(res, 400, std::string("the speed is ") + kSpeedRule);
    }
    enqueue(Speed{*times});
    res.set_content("ok\n", "text/plain");
  });
  server_.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    {
      const std::lock_guard lock(mutex_);
      // Test and increment share one lock, so two pages cannot both take the last place.
      if (streams_ >= kMostStreams) {
        return refuse(res, 503,
                      "too many panels are open (at most " + std::to_string(kMostStreams) + ")");
      }
      ++streams_;
    }
    res.set_header("Cache-Control", "no-store");
    // The provider runs again and again after this handler has returned, so the page's position
    // lives on the heap, owned by the provider itself.
    auto cursor = std::make_shared<Cursor>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](size_t, httplib::DataSink& sink) { return stream(*cursor, sink); },
        [this](bool) {
          // Runs when the response is finished and gives the place back; without it the limit
          // would soon refuse every page.
          const std::lock_guard lock(mutex_);
          --streams_;
        });
  });
  server_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // The server calls this for error answers from the handlers too; their own message is kept.
    if (!res.body.empty()) {
      return;
    }
    if (res.status == 404) {
      res.set_content("no " + req.method + " " + req.path + " here\n", "text/plain");
    } else if (res.status == 413) {
      res.set_content("the request is too large\n", "text/plain");
    } else {
      res.set_content("bad request\n", "text/plain");
    }
  });
}

// Waits for a snapshot newer than the one present when asked. If none comes within two seconds, or
// the panel is stopping, the last status text is returned as it is.
std::string WebPanel::fresh_status() {
  std::unique_lock lock(mutex_);
  const uint64_t asked_at = version_;
  // The next snapshot is at most 50 ms away while the simulation runs.
  changed_.wait_for(lock, 2s, [&] { return stopping_ || version_ > asked_at; });
  return status_;
}

// Sends one event per call; the server calls again as long as this returns true. A page that was
// slow skips the states in between but still gets the serial text it missed, as far as that is
// kept.
bool WebPanel::stream(Cursor& cursor, httplib::DataSink& sink) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 2s, [&] { return stopping_ || version_ != cursor.version; });
  if (stopping_) {
    return false;
  }
  if (version_ == cursor.version) {
    lock.unlock();
    // A line that begins with a colon is a comment in an event stream, so the page ignores it. The
    // 14 is the length of this text and must change with it.
    return sink.write(": still here\n\n", 14);  // finds a page that has gone
  }
  // Positions count all characters since the start, and serial_base_ is how many have been cut
  // from the front. With a base of 1000, a cursor at 1200 reads from offset 200, while one at 400
  // starts at offset 0 and has lost 600.
  const uint64_t from = std::max(cursor.serial, serial_base_);
  const std::string serial = serial_.substr(static_cast<size_t>(from - serial_base_));
  std::string message =
      "data: {\"state\":" + state_ + ",\"serial\":" + nlohmann::json(serial).dump() + "}\n\n";
  cursor.version = version_;
  cursor.serial = serial_base_ + serial_.size();
  // The message is a copy, so the write goes on without the lock and a slow page does not hold up
  // the simulation.
  lock.unlock();
  return sink.write(message.data(), message.size());
}

void WebPanel::turn(LiveSession& session) {
  std::deque<Request> requests;
  {
    const std::lock_guard lock(mutex_);
    // Taking the whole queue in one swap keeps the lock short; the requests then run without it,
    // in order of arrival.
    requests.swap(inbox_);
  }
  for (Request& request : requests) {
    if (auto* action = std::get_if<Action>(&request)) {
      session.runner().perform(*action);
    } else if (auto* bytes = std::get_if<SerialBytes>(&request)) {
      session.board().send(bytes->bytes);
    } else {
      session.set_speed(std::get<Speed>(request).times);
    }
  }
  const auto now = std::chrono::steady_clock::now();
  // A turn that carried out requests publishes at once, so their effect shows without waiting for
  // the interval.
  if (requests.empty() && now - published_ < kPublishEvery) {
    return;
  }
  published_ = now;
  publish(session);
}

void WebPanel::publish(LiveSession& session) {
  ScenarioRunner& runner = session.runner();
  const PanelSnapshot panel =
      panel_snapshot(runner.station(), runner.watcher(), runner.log().printed(), runner.last_tag());
  const nlohmann::json state = {{"time", panel.seconds},
                                {"speed", session.speed()},
                                {"powered", panel.powered},
                                {"bootWindow", panel.boot_window_open},
                                {"configuration", panel.configuration_mode},
                                {"buzzer", panel.buzzer},
                                {"buzzerText", panel.buzzer_text},
                                {"groundFaultMonitored", panel.ground_fault_monitored},
                                {"tagsNeeded", panel.tags_needed},
                                {"tag", panel.tag_text},
                                {"emergency", panel.emergency},
                                {"groundFault", panel.ground_fault},
                                {"button1", panel.button1},
                                {"resets", panel.watchdog_resets},
                                {"guns", {gun_json(panel.guns[0]), gun_json(panel.guns[1])}}};
  std::string output;
  const auto& sent = session.board().sent();
  // Keeps the index in range should the list of sent bytes have become shorter since the last
  // time.
  forwarded_ = std::min(forwarded_, sent.size());
  for (; forwarded_ < sent.size(); ++forwarded_) {
    output += console_text(sent[forwarded_].byte);
  }
  {
    // State, status, version and serial text change under one lock, so a stream never pairs a new
    // version with old text. The slower work of building them is done before it.
    const std::lock_guard lock(mutex_);
    state_ = state.dump();
    status_ = status_lines(panel);
    ++version_;
    serial_ += output;
    // With 16390 characters the first 6 go and the base rises by 6, so base plus size, the
    // position the streams store, is unchanged by the cut.
    if (serial_.size() > kSerialKept) {
      const size_t cut = serial_.size() - kSerialKept;
      serial_.erase(0, cut);
      serial_base_ += cut;
    }
  }
  changed_.notify_all();
}

}  // namespace evse
