// evse-sim: the charging station on a PC, run from a scenario file or live.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "emulated_chip.h"
#include "gdb_server.h"
#include "live_session.h"
#include "scenario.h"
#include "scenario_runner.h"
#include "station.h"
#include "station_panel.h"
#include "timeline_svg.h"
#include "web_panel.h"

namespace {

// What both subcommands share. An empty string means that the option was not given. `live` has no
// --between-instructions, so that field stays false there.
struct CommonOptions {
  std::string flash;
  std::string vcd;
  std::string image;
  std::string gdb;
  bool no_steady_skip = false;
  bool between_instructions = false;
};

// AT_EACCESS asks for the effective user, the one the system checks when a file is opened. A path
// that does not exist gives false.
bool writable(const std::filesystem::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// A flash file is rewritten whole through a sibling file renamed over it: refused before the run
// when that cannot be done, instead of at the station's first write.
void check_flash_file(const std::filesystem::path& file) {
  // With an error code, status() reports a missing file as a status instead of throwing. A missing
  // file is accepted as long as its folder passes the checks below.
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  const std::string name = "--flash " + file.string();
  if (std::filesystem::is_directory(status)) {
    throw std::runtime_error(name + ": is a directory, not a flash file");
  }
  const bool exists = std::filesystem::exists(status);
  // Renaming over a device or a pipe would put an ordinary file in its place.
  if (exists && !std::filesystem::is_regular_file(status)) {
    throw std::runtime_error(name + ": is not a regular file");
  }
  // A bare name such as "flash.bin" has an empty parent path; its folder is the current one.
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // A rename needs write permission on the folder, not on the file, so without this test a
  // read-only file would be replaced all the same.
  if (exists && !writable(file)) {
    throw std::runtime_error(name + ": the file is read-only, and the station writes its flash");
  }
  if (!std::filesystem::is_directory(folder, error)) {
    throw std::runtime_error(name + ": there is no folder " + folder.string());
  }
  if (!writable(folder)) {
    throw std::runtime_error(name + ": cannot write in the folder " + folder.string() +
                             ", where the file is replaced at every write");
  }
}

// A seed as typed: a whole number from 0 to 2^64 - 1, decimal digits only.
uint64_t parse_seed(const std::string& text) {
  uint64_t seed = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, seed);
  // "12x" stops before the end, and 18446744073709551616 is out of range. The empty text is tested
  // first, because front() needs a character. The exception is one of CLI11's parse errors, so
  // this must be called where main() catches those.
  if (text.empty() || text.front() == '-' || error != std::errc{} || last != end) {
    throw CLI::ValidationError("--seed", "'" + text +
                                             "' is not a whole number from 0 to "
                                             "18446744073709551615");
  }
  return seed;
}

// The flash file is checked here, before the caller builds the station from these settings. The
// one seed feeds both the noise and the choice of where events strike.
sim::StationSettings station_settings(const CommonOptions& common, uint64_t seed) {
  sim::StationSettings settings;
  settings.noise_seed = seed;
  if (!common.flash.empty()) {
    check_flash_file(common.flash);
    settings.board.mcu.flash_file = common.flash;
  }
  settings.board.chip_image = common.image;
  settings.board.mcu.steady_state_skip = !common.no_steady_skip;
  settings.board.mcu.events_between_instructions = common.between_instructions;
  settings.board.mcu.strike_seed = seed;
  return settings;
}

// The GDB server on the emulated chip, listening before the run; the chip waits for its client
// before the first instruction. With `reverse`, the client may go back in the run.
std::unique_ptr<gdb::Server> debug_server(const CommonOptions& common, sim::Station& station,
                                          evse::ScenarioRunner& runner,
                                          std::optional<gdb::Reverse> reverse = std::nullopt) {
  // Callers test for null: without --gdb there is no server.
  if (common.gdb.empty()) {
    return nullptr;
  }
  // The cast throws std::bad_cast on any other kind of chip; main() therefore insists on --image
  // with --gdb.
  auto& chip = dynamic_cast<sim::EmulatedChip&>(station.board().chip());
  // The monitor keeps references to the station and the runner. Both callers declare these before
  // the server, so they are destroyed after it.
  gdb::Monitor monitor{[&station, &runner] {
    return evse::status_lines(
        evse::panel_snapshot(station, runner.watcher(), runner.log().printed(), runner.last_tag()));
  }};
  const gdb::ServerAddress address = gdb::parse_server_address(common.gdb);
  auto server =
      std::make_unique<gdb::Server>(address, chip.soc(), std::move(monitor), std::move(reverse));
  // The port is asked of the server and not taken from the address, since port 0 leaves the choice
  // open until it listens.
  std::cerr << "gdb: listening on " << address.host << ":" << server->port()
            << " (target extended-remote or target remote " << address.host << ":" << server->port()
            << ")" << std::endl;
  return server;
}

// Null without --vcd. The writer keeps a reference to the station through the lambda, so the
// station must outlive it.
std::unique_ptr<evse::VcdWriter> waveform(const CommonOptions& common, sim::Station& station) {
  if (common.vcd.empty()) {
    return nullptr;
  }
  return std::make_unique<evse::VcdWriter>(
      station.board(), common.vcd, [&station](int gun) { return station.pilot_voltage(gun); });
}

// Builds the station and everything around it, runs the scenario and returns 0 when all
// expectations held, otherwise 1. The order of the declarations matters: locals are destroyed in
// reverse, so the debugger goes first and what it refers to goes later.
int run_scenario(const std::string& file, const CommonOptions& common, bool json, uint64_t seed,
                 bool quiet, const std::string& svg, gdb::RunLineage& lineage) {
  const evse::Scenario scenario = evse::load_scenario(file);
  // Under the debugger a replay passes instants already shown: what the run writes goes through
  // gates that pass it once. They outlive the writers; the diagnostics stream outlives them.
  std::ostream diagnostics(std::cerr.rdbuf());
  gdb::GatedOutputs gated;
  // Opened before the run, so that a path that cannot be written is refused before it.
  std::ofstream picture;
  if (!svg.empty()) {
    picture.open(svg);
    if (!picture) {
      throw std::runtime_error("cannot write the picture file " + svg);
    }
  }
  sim::Station station(station_settings(common, seed));
  // --quiet wins over --json when both are given.
  evse::EventLog log(std::cout,
                     quiet ? evse::EventLog::Format::None
                           : (json ? evse::EventLog::Format::Json : evse::EventLog::Format::Text));
  const auto vcd = waveform(common, station);
  evse::ScenarioRunner runner(station, log, vcd.get());
  std::optional<gdb::Reverse> reverse;
  if (!common.gdb.empty()) {
    gated.route(std::cout);
    // This stream shares the buffer of std::cerr but is an object of its own. Routing it leaves
    // std::cerr itself alone, which still prints the listening line and the list of failures.
    gated.route(diagnostics);
    runner.set_diagnostics(diagnostics);
    if (vcd) {
      // The waveform writer is declared after `gated`, so its stream is gone before the gates are.
      gated.route_dying_first(vcd->stream());
    }
    // The flash file is no stream, so it gets its gate as a callback; otherwise a replay would
    // write it again.
    dynamic_cast<sim::EmulatedChip&>(station.board().chip()).set_flash_file_gate([&gated] {
      return gated.flash_writes().may_write();
    });
    // Collected after the last route() call, so that the debugger is given the complete set of
    // gates.
    reverse.emplace(gdb::Reverse{lineage, gated.all()});
  }
  const auto debugger = debug_server(common, station, runner, std::move(reverse));
  const auto failures = runner.run(scenario);
  if (picture.is_open()) {
    picture << evse::timeline_svg(log.printed(), station.board().now(), scenario.name);
    // A file stream does not throw on its own. The flush brings out an error such as a full disk
    // while it can still be reported.
    if (!picture.flush()) {
      throw std::runtime_error("cannot write the picture file " + svg);
    }
  }
  // A failure can quote text from the scenario file, so it is made printable first.
  for (const std::string& failure : failures) {
    std::cerr << evse::printable_text(failure) << '\n';
  }
  const int status = failures.empty() ? 0 : 1;
  if (debugger) {
    // The debugger is told the same status that the process is to end with.
    debugger->finish(status);
  }
  return status;
}

// Sets up the same parts as run_scenario(), but a LiveSession paces them and no way back is given
// to the debugger. The locals again depend on their order: the session keeps a bare pointer to the
// panel, which is declared first and so outlives it.
int run_live(const CommonOptions& common, evse::LiveOptions options, const std::string& web) {
  // Events as they happen, also into a pipe or a file.
  std::cout.setf(std::ios::unitbuf);
  std::unique_ptr<evse::WebPanel> panel;
  if (!web.empty()) {
    // Made before the station, so that an address that cannot be parsed ends the program before
    // anything is simulated.
    panel = std::make_unique<evse::WebPanel>(evse::parse_web_address(web));
    std::cout << "front panel: " << panel->url() << std::endl;
  }
  // `live` has no --seed; the 1 is also the default of `run`.
  sim::Station station(station_settings(common, 1));
  evse::EventLog log(std::cout, evse::EventLog::Format::Text);
  if (options.quiet_lights) {
    // The log holds its own copy of the filter, and with it the history of the lights.
    log.set_filter(evse::BlinkingLightsFilter{});
  }
  const auto vcd = waveform(common, station);
  evse::ScenarioRunner runner(station, log, vcd.get());
  const auto debugger = debug_server(common, station, runner);
  evse::LiveSession session(runner, station.board(), options);
  // The pointer is null without --web. The session then gives no turns, and the end of standard
  // input may end it.
  session.set_front_end(panel.get());
  if (debugger) {
    // The time spent halted is not to be caught up: the session paces itself from the resume.
    debugger->set_on_resume([&session] { session.set_speed(session.speed()); });
  }
  // run() returns a count, which must not become the exit status itself: the system keeps its low
  // 8 bits, so 256 failures would look like success.
  const int status = session.run() == 0 ? 0 : 1;
  if (debugger) {
    debugger->finish(status);
  }
  return status;
}

}  // namespace

// Parses the command line, checks what CLI11 does not, then starts one of the two modes. The exit
// status is 0 when all expectations held, 1 when one failed or the run was killed, and 2 when the
// command line, the scenario or the setup was wrong.
int main(int argc, char** argv) {
  CLI::App app{"evse-sim: the two-gun charging station's firmware on a simulated board"};
  // Exactly one subcommand, so after parsing "not run" means "live".
  app.require_subcommand(1);
  // CLI11 keeps references to these variables and fills them in parse(). Both subcommands write to
  // the same `common`, which works because one of them at most is parsed.
  CommonOptions common;

  std::string scenario;
  bool json = false;
  bool quiet = false;
  std::string svg;
  // Kept as text so that parse_seed() decides what counts as a number, not CLI11's own conversion.
  std::string seed = "1";
  CLI::App* run =
      app.add_subcommand("run", "Run a scenario in virtual time and check its expectations");
  run->add_option("scenario", scenario, "Scenario file")->required()->check(CLI::ExistingFile);
  run->add_option("--flash", common.flash,
                  "Keep the flash in this file (created erased when missing)");
  run->add_option("--vcd", common.vcd, "Write the signals to this Value Change Dump file");
  run->add_option("--svg", svg, "Draw the run as a timeline picture in this SVG file");
  run->add_option("--image", common.image,
                  "Run this chip image (ELF) on the emulated chip instead of the simulated one")
      ->check(CLI::ExistingFile);
  run->add_option("--gdb", common.gdb,
                  "Serve GDB's remote protocol on the emulated chip at [ADDRESS:]PORT (loopback "
                  "unless an address is given; port 0: any free one, printed); the chip waits for "
                  "a client before its first instruction. Needs --image");
  run->add_flag("--json", json, "Print the events as JSON Lines");
  run->add_option("--seed", seed,
                  "Seed of the pilot-line noise (and of where events strike, with "
                  "--between-instructions)");
  // needs() looks the name up at once, so --image has to be added to the subcommand before this
  // flag.
  run->add_flag("--between-instructions", common.between_instructions,
                "On the emulated chip (--image), let events and interrupts strike between any two "
                "instructions instead of where a block of them starts (slower)")
      ->needs("--image");
  run->add_flag("--quiet", quiet, "Print only failed expectations");
  run->add_flag("--no-steady-skip", common.no_steady_skip,
                "Simulate every repeat of a steady state instead of jumping over it (the output "
                "is the same)");

  evse::LiveOptions live_options;
  CLI::App* live =
      app.add_subcommand("live", "Run in real time, taking commands from standard input");
  // The option is kept because --wait-client makes sense with a pseudo-terminal alone and refers
  // to it below.
  CLI::Option* pty = live->add_flag("--pty", live_options.pty,
                                    "Make the serial port a pseudo-terminal and print its path");
  live->add_flag("--wait-client", live_options.wait_client,
                 "Power the station on when a client first opens the pseudo-terminal")
      ->needs(pty);
  live->add_flag("--quiet-lights", live_options.quiet_lights,
                 "Say once that a light blinks or the buzzer sounds in bursts instead of logging "
                 "every toggle");
  // Text as well, for parse_speed(), which also sets the upper limit.
  std::string speed = "1";
  live->add_option("--speed", speed,
                   "Times faster than real time: above 0, at most 10000 (1: real time)");
  std::string web;
  live->add_option("--web", web,
                   "Serve a front panel in the browser at [ADDRESS:]PORT (loopback unless an "
                   "address is given; port 0: any free one)");
  live->add_option("--flash", common.flash,
                   "Keep the flash in this file (created erased when missing)");
  live->add_option("--vcd", common.vcd, "Write the signals to this Value Change Dump file");
  live->add_flag("--no-steady-skip", common.no_steady_skip,
                 "Simulate every repeat of a steady state instead of jumping over it");
  live->add_option("--image", common.image,
                   "Run this chip image (ELF) on the emulated chip instead of the simulated one")
      ->check(CLI::ExistingFile);
  live->add_option("--gdb", common.gdb,
                   "Serve GDB's remote protocol on the emulated chip at [ADDRESS:]PORT (loopback "
                   "unless an address is given; port 0: any free one, printed); the chip waits for "
                   "a client before its first instruction. Needs --image");

  uint64_t seed_number = 1;
  // Declared outside the try blocks, because the handlers at the end call finish() on it too.
  gdb::RunLineage lineage;
  try {
    app.parse(argc, argv);
    // The seed and the speed are checked whichever subcommand was given; their defaults of "1"
    // pass.
    seed_number = parse_seed(seed);
    const auto times = evse::parse_speed(speed);
    if (!times) {
      throw CLI::ValidationError("--speed", "'" + speed + "' is not " + evse::kSpeedRule);
    }
    live_options.speed = *times;
    if (!common.gdb.empty()) {
      if (common.image.empty()) {
        throw CLI::ValidationError("--gdb", "debugs the shipped image: give it with --image");
      }
      try {
        // The result is dropped: this call is there to refuse a bad address as a command-line
        // error, with the hint about --help, before a station is built. debug_server() parses it
        // again for use.
        gdb::parse_server_address(common.gdb);
      } catch (const std::invalid_argument& bad) {
        throw CLI::ValidationError(bad.what());
      }
    }
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help as an exception too, with exit code 0, and app.exit() prints the help
    // text.
    if (error.get_exit_code() == 0) {
      return app.exit(error);  // --help
    }
    // CLI11 has a different code for each kind of error; here they all become 2. The message may
    // quote an argument, so it is made printable.
    std::cerr << evse::printable_text(error.what()) << "\nRun with --help for more information.\n";
    return 2;
  }
  // The run may end in a process other than this one (after going back under the debugger):
  // this one then ends with the status that one tells it.
  try {
    if (run->parsed()) {
      // The status passes through finish(), as it does in the handlers below, so that a process
      // left behind by going back still ends with the right one.
      return lineage.finish(run_scenario(scenario, common, json, seed_number, quiet, svg, lineage));
    }
    return run_live(common, live_options, web);
  } catch (const gdb::RunKilled& killed) {
    // A killed run counts as a failed one, 1, and not as a wrong setup, 2.
    std::cerr << "evse-sim: " << killed.what() << '\n';
    return lineage.finish(1);
  } catch (const evse::ScenarioError& error) {
    // Printed without the program's name, unlike the other errors. This handler has to stay ahead
    // of the general one, which would otherwise take any exception derived from std::exception.
    std::cerr << evse::printable_text(error.what()) << '\n';
    return lineage.finish(2);
  } catch (const std::exception& error) {
    std::cerr << "evse-sim: " << evse::printable_text(error.what()) << '\n';
    return lineage.finish(2);
  }
}
